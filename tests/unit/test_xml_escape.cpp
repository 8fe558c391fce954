// Escaping of outgoing values and the random identifier.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "util/random.h"
#include "xml/escape.h"

namespace {

using nw::xml::escapeXml;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
    std::string in;
    std::string out;
};

TEST(EscapeXml, Table) {
    const std::vector<Case> cases = {
        {"", ""},
        {"plain text 123 %s %v 100%", "plain text 123 %s %v 100%"},
        // Markup characters; the quotes get decimal references.
        {"\"", "&#34;"},
        {"'", "&#39;"},
        {"&", "&amp;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"a<b>c&d'e\"f", "a&lt;b&gt;c&amp;d&#39;e&#34;f"},
        {"&amp;", "&amp;amp;"},
        {"&#34;", "&amp;#34;"},
        // White space: hexadecimal references.
        {"\t", "&#x9;"},
        {"line1\nline2\r\n", "line1&#xA;line2&#xD;&#xA;"},
        {" ", " "},
        // Other control characters become U+FFFD; DEL is a character.
        {std::string("a\0b", 3), "a" + R + "b"},
        {"\x01\x08\x0B\x0C\x0E\x1F", R + R + R + R + R + R},
        {"\x7F", "\x7F"},
        // Well-formed characters at the edges of the allowed ranges.
        {"\xC2\x80", "\xC2\x80"},                   // U+0080
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // été
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},           // U+D7FF
        {"\xEE\x80\x80", "\xEE\x80\x80"},           // U+E000
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},           // U+FFFD itself
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},   // U+10000
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // U+1F600
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},   // U+10FFFF
        // Noncharacters U+FFFE and U+FFFF.
        {"\xEF\xBF\xBE", R},
        {"\xEF\xBF\xBF", R},
        // Stray continuation bytes: one replacement each.
        {"\x80", R},
        {"a\xBF\x80z", "a" + R + R + "z"},
        // Truncated sequences: each byte replaced, scan goes on at the next.
        {"\xC3", R},
        {"\xE2\x82", R + R},
        {"\xE2\x82" "A", R + R + "A"},
        {"\xF0\x9F\x98", R + R + R},
        {"\xF0\x9F\x98<", R + R + R + "&lt;"},
        {"\xE2\xC3\xA9", R + "\xC3\xA9"},
        // Overlong forms.
        {"\xC0\x80", R + R},
        {"\xC1\xBF", R + R},
        {"\xE0\x80\x80", R + R + R},
        {"\xE0\x9F\xBF", R + R + R},
        {"\xF0\x80\x80\x80", R + R + R + R},
        {"\xF0\x8F\xBF\xBF", R + R + R + R},
        // Encoded surrogates.
        {"\xED\xA0\x80", R + R + R},
        {"\xED\xBF\xBF", R + R + R},
        // Above U+10FFFF, and bytes that never start a sequence.
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"\xF5\x80\x80\x80", R + R + R + R},
        {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
        {"\xFE\xFF", R + R},
        // A Latin-1 text.
        {"caf\xE9 cr\xE8me", "caf" + R + " cr" + R + "me"},
        // The replacement is not scanned again, and escaping resumes after it.
        {"\xFF&\xFF", R + "&amp;" + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(escapeXml(c.in), c.out);
    }
}

TEST(EscapeXml, EveryAsciiByte) {
    // Byte by byte through the ASCII range, also with plain runs around it so
    // that the fast path's edges are crossed.
    for (int c = 0; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        std::string want;
        switch (c) {
            case '"': want = "&#34;"; break;
            case '\'': want = "&#39;"; break;
            case '&': want = "&amp;"; break;
            case '<': want = "&lt;"; break;
            case '>': want = "&gt;"; break;
            case '\t': want = "&#x9;"; break;
            case '\n': want = "&#xA;"; break;
            case '\r': want = "&#xD;"; break;
            default: want = c < 0x20 ? R : one;
        }
        SCOPED_TRACE(c);
        EXPECT_EQ(escapeXml(one), want);
        EXPECT_EQ(escapeXml("abcdefghij" + one + "klmnopqrstuvwxyz"), "abcdefghij" + want + "klmnopqrstuvwxyz");
    }
}

TEST(XmlRandomId, SixteenLowercaseHexDigitsWithLeadingZeros) {
    std::set<std::string> seen;
    bool leadingZero = false;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = nw::newRandomId().value();
        ASSERT_EQ(id.size(), 16u) << id;
        for (char ch : id) ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
        leadingZero = leadingZero || id[0] == '0';
        seen.insert(id);
    }
    // About one in sixteen draws starts with a zero digit; none missing it in
    // 2000 draws means the padding is lost.
    EXPECT_TRUE(leadingZero);
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
