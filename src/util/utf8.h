// Reading UTF-8 one character at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace nw {

// What starts `s` as UTF-8: a well-formed sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF), or else its maximal subpart: the
// longest start of a well-formed sequence there, at least one byte, which
// one U+FFFD stands for (a stray continuation byte, C0, C1 and F5..FF are one
// byte each; "E0 80" is two subparts, "F0 9F 98" one).
struct Utf8Unit {
    std::size_t length = 0;  // 0 only for an empty `s`
    bool valid = false;
    bool cutOff = false;     // not valid only because `s` ends: more bytes could complete it
    char32_t cp = 0;         // when valid
};
Utf8Unit readUtf8(std::string_view s);

// Decodes the well-formed UTF-8 sequence at the start of `s`: its length, 1
// to 4, with `cp` set; or 0 when no such sequence starts there (and for an
// empty `s`).
std::size_t decodeUtf8(std::string_view s, char32_t& cp);

}  // namespace nw
