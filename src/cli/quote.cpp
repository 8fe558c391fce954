// The quoted form of a text, as used in option errors and the option listing:
// a double quote, the text with escapes, a double quote.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "cli/unicode_table.h"

namespace nw::cli {

namespace unicode {

bool isPrintable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    const auto ranges = printableRanges();
    // The first range whose end is not below cp; cp is printable if it starts
    // at or before cp.
    auto it = std::lower_bound(ranges.begin(), ranges.end(), static_cast<std::uint32_t>(cp),
                               [](const CodeRange& r, std::uint32_t c) { return r.last < c; });
    return it != ranges.end() && it->first <= cp;
}

}  // namespace unicode

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one well-formed UTF-8 sequence at the start of `s`: no overlong
// forms, no surrogates, nothing above U+10FFFF. Returns its length (1..4) and
// sets `cp`, or returns 0 when the first byte does not start such a sequence.
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
    auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < s.size() && byte(i) >= lo && byte(i) <= hi;
    };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return 0;
        cp = ((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
        if (!cont(1, lo, hi) || !cont(2)) return 0;
        cp = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would exceed U+10FFFF
        if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
        cp = ((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
        return 4;
    }
    return 0;  // stray continuation byte, C0/C1, F5..FF
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(text.substr(i), cp);
        if (len == 0) {
            // Not part of valid UTF-8: this one byte as \xNN, then go on with the next.
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        const std::string_view raw = text.substr(i, len);
        i += len;
        if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (unicode::isPrintable(cp)) {
            out.append(raw);
        } else if (cp >= 0x07 && cp <= 0x0D) {
            out.push_back('\\');
            out.push_back("abtnvfr"[cp - 0x07]);
        } else if (cp < 0x20) {
            out += "\\x";
            appendHex(out, cp, 2);
        } else if (cp <= 0xFFFF) {
            out += "\\u";
            appendHex(out, cp, 4);
        } else {
            out += "\\U";
            appendHex(out, cp, 8);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace nw::cli
