#include "xml/escape.h"

#include <algorithm>
#include <array>

#include "util/utf8.h"

namespace nw::xml {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The references of the characters that are not copied as they are.
constexpr const char* reference(char32_t c) {
    switch (c) {
        case '"': return "&#34;";
        case '\'': return "&#39;";
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\t': return "&#x9;";
        case '\n': return "&#xA;";
        case '\r': return "&#xD;";
        default: return nullptr;
    }
}

// ASCII bytes that are copied as they are: most of any text.
constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = reference(static_cast<char32_t>(c)) == nullptr;
    return plain;
}();

}  // namespace

std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        const size_t run = i;
        while (i < text.size() && kPlain[static_cast<unsigned char>(text[i])]) ++i;
        out.append(text.substr(run, i - run));
        if (i == text.size()) break;
        // A byte at which no well-formed sequence begins leaves c at 0: it
        // is replaced alone, and the next one is looked at afresh.
        char32_t c = 0;
        const size_t len = std::max<size_t>(decodeUtf8(text.substr(i), c), 1);
        if (const char* ref = reference(c)) {
            out += ref;
        } else if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) {  // not characters of XML
            out += kReplacement;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace nw::xml
