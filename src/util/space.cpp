#include "util/space.h"

#include "util/utf8.h"

namespace nw {

namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trimWhiteSpaceLeft(std::string_view t) {
    char32_t c = 0;
    for (size_t n; !t.empty() && (n = decodeUtf8(t, c)) != 0 && isWhiteSpace(c);) t.remove_prefix(n);
    return t;
}

std::string_view trimWhiteSpaceRight(std::string_view t) {
    while (!t.empty()) {
        // The last character starts at the last byte that is no continuation
        // byte, at most three bytes before the end.
        size_t start = t.size() - 1;
        while (start > 0 && t.size() - start < 4 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        if (decodeUtf8(t.substr(start), c) != t.size() - start || !isWhiteSpace(c)) break;
        t.remove_suffix(t.size() - start);
    }
    return t;
}

std::string_view trimWhiteSpace(std::string_view t) { return trimWhiteSpaceRight(trimWhiteSpaceLeft(t)); }

}  // namespace nw
