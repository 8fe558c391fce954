#include "cli/quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/unicode_table.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace nw::cli {

namespace {

// Letters, marks, numbers, punctuation, symbols of any script, and U+0020.
bool isPrintable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    const auto ranges = unicode::printableRanges();
    // The first range whose end is not below cp; cp is printable if it starts
    // at or before cp.
    auto it = std::lower_bound(ranges.begin(), ranges.end(), static_cast<std::uint32_t>(cp),
                               [](const unicode::CodeRange& r, std::uint32_t c) { return r.last < c; });
    return it != ranges.end() && it->first <= cp;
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
            out += hexDigits(static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        const std::string_view raw = text.substr(i, len);
        i += len;
        if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (isPrintable(cp)) {
            out.append(raw);
        } else if (cp >= 0x07 && cp <= 0x0D) {
            out.push_back('\\');
            out.push_back("abtnvfr"[cp - 0x07]);
        } else if (cp < 0x20) {
            out += "\\x";
            out += hexDigits(cp, 2);
        } else if (cp <= 0xFFFF) {
            out += "\\u";
            out += hexDigits(cp, 4);
        } else {
            out += "\\U";
            out += hexDigits(cp, 8);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace nw::cli
