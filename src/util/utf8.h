// Reading UTF-8 one character at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace nw {

// Decodes the well-formed UTF-8 sequence at the start of `s` (no overlong
// forms, no surrogates, nothing above U+10FFFF): its length, 1 to 4, with
// `cp` set; or 0 when no such sequence starts there (and for an empty `s`).
std::size_t decodeUtf8(std::string_view s, char32_t& cp);

}  // namespace nw
