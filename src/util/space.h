// White space as Unicode defines it (the White_Space property): U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, read from UTF-8. A byte that is not part of valid
// UTF-8 is never white space.
#pragma once

#include <string_view>

namespace nw {

std::string_view trimWhiteSpaceLeft(std::string_view text);
std::string_view trimWhiteSpaceRight(std::string_view text);
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace nw
