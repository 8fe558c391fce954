// The quoted form of a text, as option errors and the option listing show it:
// a double quote, the text with escapes, a double quote.
#pragma once

#include <string>
#include <string_view>

namespace nw::cli {

// A double quote and a backslash get a backslash before them; \a \b \t \n \v
// \f \r for U+0007 to U+000D; \xNN for other control characters and for bytes
// that are not valid UTF-8; \uNNNN or \UNNNNNNNN for other characters that
// are not printable. Printable characters stand as they are.
std::string quoteText(std::string_view text);

}  // namespace nw::cli
