// The XML reader on tokens of many blocks (comments, instructions, tags and
// references of most of a megabyte): each is taken as soon as its last byte
// is in, wherever the blocks cut it, and a fault inside one still shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "xml_support.h"

namespace {

using namespace nw::xmpp;
using namespace nw::transport;
using namespace nw::xml;
using nwtest::ScriptedReader;

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' version='1.0'>";

// `open`, then `unit` repeated to about 900 KiB, then `close`.
std::string large(const std::string& open, const std::string& unit, const std::string& close) {
    std::string s = open;
    while (s.size() < (900u << 10)) s += unit;
    return s + close;
}

// What the first recognised element gives: its name, its body and the size
// of its attribute "a"; or the error.
std::string firstElement(XmlReader& reader) {
    for (;;) {
        auto e = readElement(reader);
        if (e) return e->name.local + " body=[" + e->childText("body") + "] a=" + std::to_string(e->attr("a").size());
        if (!e.error().text.starts_with("unexpected XMPP message")) return "error: " + e.error().text;
    }
}

TEST(XmlLargeTokens, EachIsTakenAsSoonAsItsLastByteIsIn) {
    struct Case {
        const char* what;
        std::string token;  // ends with its last byte
        std::string after;  // the rest of what the server sends before it waits
        std::string expected;
    };
    const std::string attr = large("<presence a='", "x>\"", "'");
    const std::string lines = large("<!--", "c\n", "\x01-->");
    const std::vector<Case> cases = {
        {"comment", large("<!--", "c", "-->"), "<presence/>", "presence body=[] a=0"},
        {"comment of single dashes", large("<!--", "-c", "-->"), "<presence/>", "presence body=[] a=0"},
        {"comment that ends in dashes", large("<!--", "c", "- -->"), "<presence/>", "presence body=[] a=0"},
        {"processing instruction", large("<?p ", "?x", "?>"), "<presence/>", "presence body=[] a=0"},
        {"start tag with > and the other quote in its value", attr + "/>", "",
         "presence body=[] a=" + std::to_string(attr.size() - std::strlen("<presence a=''"))},
        {"end tag with blanks", "<presence>" + large("</presence", " ", ">"), "", "presence body=[] a=0"},
        {"character reference with leading zeros", "<message><body>" + large("&#x", "0", "41;"),
         "</body></message>", "message body=[A] a=0"},
        {"comment inside an element", "<message>" + large("<!--", "c", "-->"), "<body>b</body></message>",
         "message body=[b] a=0"},
        {"fault inside a comment", lines, "<presence/>",
         "error: XML syntax error on line " + std::to_string(1 + std::count(lines.begin(), lines.end(), '\n')) +
             ": not well-formed (invalid token)"},
        {"double dash inside a comment", large("<!--", "c", "--c-->"), "<presence/>",
         "error: XML syntax error on line 1: not well-formed (invalid token)"},
    };
    for (const auto& c : cases) {
        // The token's end falls at every place near a block's end and start.
        for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{4097}}) {
            SCOPED_TRACE(std::string(c.what) + ", last " + std::to_string(cut) + " bytes in the last block");
            const std::string head = kHeader + c.token.substr(0, c.token.size() - cut);
            // Once the chunks are out, a read means that the reader waits for
            // bytes that the server would never send.
            ScriptedReader src({head, c.token.substr(c.token.size() - cut) + c.after});
            XmlReader& reader = src.reader;
            ASSERT_TRUE(reader.nextStartTag());
            EXPECT_EQ(firstElement(reader), c.expected);
            EXPECT_EQ(src.readsAtEnd(), 0);
        }
    }
}

TEST(XmlLargeTokens, EndOfInputInsideOneIsReportedAsSuch) {
    for (const std::string& token : {large("<!--", "c", ""), large("<presence a='", "x", "")}) {
        ScriptedReader src({kHeader + token});
        XmlReader& reader = src.reader;
        ASSERT_TRUE(reader.nextStartTag());
        EXPECT_EQ(firstElement(reader), "error: XML syntax error on line 1: unexpected EOF");
    }
}

}  // namespace
