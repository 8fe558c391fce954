#include "util/utf8.h"

namespace nw {

Utf8Unit readUtf8(std::string_view s) {
    Utf8Unit u;
    if (s.empty()) return u;
    auto byte = [&s](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
    const unsigned b0 = byte(0);
    u.length = 1;
    if (b0 < 0x80) {
        u.valid = true;
        u.cp = b0;
        return u;
    }
    // The sequence's length and the range its second byte must lie in; every
    // later byte is 80..BF.
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;  // E0 80..9F would be overlong
        if (b0 == 0xED) hi = 0x9F;  // ED A0..BF would be a surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;  // F0 80..8F would be overlong
        if (b0 == 0xF4) hi = 0x8F;  // F4 90.. would exceed U+10FFFF
    } else {
        return u;  // stray continuation byte, C0/C1, F5..FF
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i == s.size()) {
            u.cutOff = true;
            return u;
        }
        const unsigned b = byte(i);
        if (b < (i == 1 ? lo : 0x80u) || b > (i == 1 ? hi : 0xBFu)) return u;
        cp = (cp << 6) | (b & 0x3Fu);
        u.length = i + 1;
    }
    u.valid = true;
    u.cp = cp;
    return u;
}

std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
    const Utf8Unit u = readUtf8(s);
    if (!u.valid) return 0;
    cp = u.cp;
    return u.length;
}

}  // namespace nw
