// The quoted form of a text, as used in option errors and the option listing:
// a double quote, the text with escapes, a double quote.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "cli/unicode_table.h"
#include "util/unicode.h"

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
        const std::size_t len = nw::decodeUtf8(text.substr(i), cp);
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
