// UTF-8 read one character at a time, and white space as Unicode defines it
// (the White_Space property), read from UTF-8: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. A byte that is not part of valid
// UTF-8 is never white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace nw {

// whiteSpaceAt: length in bytes of the white-space character at the start of
// `text`, or 0. whiteSpaceBefore: the same at its end. They are defined here,
// inline, because the configuration loader calls them for every line.
inline size_t whiteSpaceAt(std::string_view t) {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;
    if (t.size() < 2) return 0;
    const auto c1 = static_cast<unsigned char>(t[1]);
    if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    if (t.size() < 3) return 0;
    const auto c2 = static_cast<unsigned char>(t[2]);
    switch (c) {
        case 0xE1:  // U+1680
            return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;
        case 0xE2:
            if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
                return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
            return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;  // U+205F
        case 0xE3:  // U+3000
            return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
        default:
            return 0;
    }
}

inline size_t whiteSpaceBefore(std::string_view t) {
    const size_t n = t.size();
    if (n == 0) return 0;
    const auto last = static_cast<unsigned char>(t[n - 1]);
    if (last == 0x20 || (last >= 0x09 && last <= 0x0D)) return 1;
    if (last < 0x80) return 0;
    // The lead bytes C2, E1, E2, E3 are never continuation bytes, so a match
    // here cannot be the tail of a longer sequence.
    if (n >= 2 && whiteSpaceAt(t.substr(n - 2)) == 2) return 2;
    if (n >= 3 && whiteSpaceAt(t.substr(n - 3)) == 3) return 3;
    return 0;
}

namespace detail {
inline bool asciiBlank(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x20 || static_cast<unsigned>(u - 0x09) <= 0x0D - 0x09;
}
}  // namespace detail

// ASCII blanks are stepped over at once; the longer sequences are only looked
// at where a byte that may start one is met.
inline std::string_view trimWhiteSpaceLeft(std::string_view t) {
    size_t i = 0;
    for (;;) {
        while (i < t.size() && detail::asciiBlank(t[i])) ++i;
        if (i == t.size() || static_cast<unsigned char>(t[i]) < 0xC2) break;
        const size_t n = whiteSpaceAt(t.substr(i));
        if (n == 0) break;
        i += n;
    }
    return t.substr(i);
}

inline std::string_view trimWhiteSpaceRight(std::string_view t) {
    size_t n = t.size();
    for (;;) {
        while (n != 0 && detail::asciiBlank(t[n - 1])) --n;
        if (n == 0 || static_cast<unsigned char>(t[n - 1]) < 0x80) break;
        const size_t b = whiteSpaceBefore(t.substr(0, n));
        if (b == 0) break;
        n -= b;
    }
    return t.substr(0, n);
}

inline std::string_view trimWhiteSpace(std::string_view t) { return trimWhiteSpaceRight(trimWhiteSpaceLeft(t)); }

}  // namespace nw
