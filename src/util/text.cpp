#include "util/text.h"

#include <cstring>

#include "util/utf8.h"

namespace nw {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isC1(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }
bool isSeparator(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }

bool breaksTheLine(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || isC1(cp) || isSeparator(cp) ||  // C0, DEL, C1, U+2028/9
           cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);  // bidirectional marks, embeddings, overrides, isolates
}

bool drivesATerminal(char32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F || isC1(cp) || isSeparator(cp);
}

// An ill-formed byte as the echo shows it: only a raw C1 byte is replaced.
void echoByte(std::string& out, char c) {
    if (isC1(static_cast<unsigned char>(c)))
        out += kReplacement;
    else
        out.push_back(c);
}

// The echo's view of `text`, up to a character that the end of `text` cuts
// off; `shown` is set to where that character starts (or to the end).
std::string echoed(std::string_view text, std::size_t& shown) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Unit u = readUtf8(text.substr(i));
        if (u.valid) {
            if (drivesATerminal(u.cp))
                out += kReplacement;
            else
                out.append(text.substr(i, u.length));
            i += u.length;
        } else if (u.cutOff) {
            break;
        } else {
            echoByte(out, text[i]);  // ill-formed bytes go one by one
            ++i;
        }
    }
    shown = i;
    return out;
}

}  // namespace

std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Unit u = readUtf8(text);
        if (!u.valid || breaksTheLine(u.cp))
            out += kReplacement;
        else
            out.append(text.substr(0, u.length));
        text.remove_prefix(u.length);
    }
    return out;
}

std::string cutText(std::string_view text, std::size_t limit) {
    // Making a text line-safe never shortens it, and changes no character
    // before the last three bytes of what it is given (there a character may
    // be cut off): so the start of a long text is enough.
    std::string safe = oneLine(text.substr(0, limit + 3));
    if (safe.size() <= limit) return safe;
    std::size_t end = limit;
    // Back up to the start of a character: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(safe[end]) & 0xC0) == 0x80) --end;
    safe.resize(end);
    return safe + "\xE2\x80\xA6";
}

std::string EchoFilter::take(std::string_view block) {
    std::string text = held_;
    text.append(block);
    std::size_t shown = 0;
    std::string out = echoed(text, shown);
    held_ = text.substr(shown);
    return out;
}

std::string EchoFilter::rest() {
    // Nothing more comes: what was held is ill-formed after all.
    std::string out;
    for (char c : held_) echoByte(out, c);
    held_.clear();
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

}  // namespace nw
