// The escaping of every value the program puts into XML.
#pragma once

#include <string>
#include <string_view>

namespace nw::xml {

// The text, read as UTF-8, safe as character data and inside an attribute
// value in single or double quotes: the five markup characters and the three
// white-space controls as references, other characters that XML cannot hold
// and bytes that are not valid UTF-8 as U+FFFD.
std::string escapeXml(std::string_view text);

}  // namespace nw::xml
