#include "util/text.h"

#include <cstring>

#include "util/utf8.h"

namespace nw {

namespace {

bool breaksTheLine(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||  // C0, DEL, C1
           cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);  // bidirectional marks, embeddings, overrides, isolates
}

}  // namespace

std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t cp = 0;
        std::size_t n = decodeUtf8(text, cp);
        if (n == 0) {
            n = 1;
            out.push_back(text.front());
        } else if (breaksTheLine(cp)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

std::string errnoText(int err) {
    char buf[256];
    // GNU strerror_r returns the text, not necessarily in buf.
    return std::string(strerror_r(err, buf, sizeof buf));
}

std::string osText(int err) {
    std::string s = errnoText(err);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string cutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Back up to the start of a sequence: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace nw
