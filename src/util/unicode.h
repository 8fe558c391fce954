// White space as Unicode defines it (the White_Space property), read from
// UTF-8: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. A byte that is not part of valid
// UTF-8 is never white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace nw {

// Length in bytes of the white-space character at the start of `text`, or 0.
size_t whiteSpaceAt(std::string_view text);
// Length in bytes of the white-space character at the end of `text`, or 0.
size_t whiteSpaceBefore(std::string_view text);

std::string_view trimWhiteSpaceLeft(std::string_view text);
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace nw
