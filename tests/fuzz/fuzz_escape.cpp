// Escaped text, as character data and inside both kinds of quoted attribute,
// always parses as well-formed XML; valid UTF-8 without replaced characters
// comes back unchanged.
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xml/escape.h"

namespace {

struct Collected {
    std::string text;
    std::string attr;
};

void onStart(void* ud, const XML_Char*, const XML_Char** atts) {
    auto* c = static_cast<Collected*>(ud);
    if (atts[0] && atts[1]) c->attr = atts[1];
}
void onText(void* ud, const XML_Char* s, int len) { static_cast<Collected*>(ud)->text.append(s, len); }

bool parse(const std::string& doc, Collected& c) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &c);
    XML_SetStartElementHandler(p, onStart);
    XML_SetCharacterDataHandler(p, onText);
    bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

// Valid UTF-8 holding only characters that escaping keeps or references.
bool roundTrips(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = s[i];
        uint32_t cp;
        size_t n;
        if (b < 0x80) { cp = b; n = 1; }
        else if (b >= 0xC2 && b <= 0xDF) { cp = b & 0x1F; n = 2; }
        else if (b >= 0xE0 && b <= 0xEF) { cp = b & 0x0F; n = 3; }
        else if (b >= 0xF0 && b <= 0xF4) { cp = b & 0x07; n = 4; }
        else return false;
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++) {
            unsigned char c = s[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp < 0x20 && cp != 0x9 && cp != 0xA && cp != 0xD) return false;
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string esc = nw::xml::escapeXml(in);
    for (const char* q : {"'", "\""}) {
        Collected c;
        std::string doc = std::string("<a v=") + q + esc + q + ">" + esc + "</a>";
        if (!parse(doc, c)) std::abort();
        if (roundTrips(in) && (c.text != in || c.attr != in)) std::abort();
    }
    return 0;
}
