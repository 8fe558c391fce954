// The XML reader on the ways the bytes come in: cut at every point, one
// byte at a time, a payload over many blocks; reading no further than the
// answer needs; and the debug echo of every block read.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "xml_support.h"

namespace {

using namespace nw::xmpp;
using namespace nw::transport;
using namespace nw::xml;
using nwtest::describe;
using nwtest::kHeader;
using nwtest::ScriptedReader;

// Reads the stream header, then `n` results of readElement.
std::vector<std::string> readAll(XmlReader& reader, int n) {
    std::vector<std::string> out;
    auto header = reader.nextStartTag();
    out.push_back(header ? "header " + header->name.ns + " " + header->name.local + " id=" + header->attr("id")
                         : "error: " + header.error().text);
    for (int i = 0; i < n; ++i) out.push_back(describe(readElement(reader)));
    return out;
}

// --- A small stream, cut at every point -----------------------------------

const std::string kIqPayload =
    "\n  <query xmlns='jabber:iq:version'><name>x &amp; y</name><!-- c --></query>\n"
    "  <ping xmlns=\"urn:xmpp:ping\"/>\xC3\xA9<![CDATA[<raw>]]>";

const std::string kSmallStream =
    kHeader +
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
    "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
    "<mechanism> DIGEST-MD5\n</mechanism></mechanisms></stream:features>\n"
    "<message from='a@example.com/r' type='chat' id='m1'><body>h\xC3\xA9llo &lt;&amp;&gt;&apos;&quot;&#65;&#x1F600;"
    "\n</body><subject>s</subject><thread>t1</thread></message> \n"
    "<presence from='b@example.com/x' to='me@example.com'><show>away</show><status>out</status></presence>"
    "<iq type='get' id='p1' from='example.com'>" + kIqPayload + "</iq>"
    "</stream:stream>";

const std::vector<std::string> kSmallStreamElements = {
    "header http://etherx.jabber.org/streams stream id=s1",
    "http://etherx.jabber.org/streams features: features tls=1 mechs=[PLAIN, DIGEST-MD5\n]",
    "jabber:client message: message from=[a@example.com/r] type=[chat] id=[m1] body=[h\xC3\xA9llo <&>'\"A\xF0\x9F\x98\x80\n] "
    "subject=[s] thread=[t1] error=[] []",
    "jabber:client presence: presence from=[b@example.com/x] to=[me@example.com] type=[] show=[away] status=[out]",
    "jabber:client iq: iq id=[p1] from=[example.com] to=[] type=[get] payload=[" + kIqPayload + "]",
    "error: EOF",
};

TEST(XmlReaderSplit, EverySplitPointGivesTheSameElements) {
    const int n = static_cast<int>(kSmallStreamElements.size()) - 1;
    {
        ScriptedReader src({kSmallStream}, ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        EXPECT_EQ(readAll(reader, n), kSmallStreamElements);
    }
    for (size_t cut = 1; cut < kSmallStream.size(); ++cut) {
        SCOPED_TRACE(cut);
        ScriptedReader src({kSmallStream.substr(0, cut), kSmallStream.substr(cut)}, ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        ASSERT_EQ(readAll(reader, n), kSmallStreamElements);
    }
}

// The same stream through nextStartTag and readRestOf: every element's raw
// content and text.
std::vector<std::string> readAllRaw(XmlReader& reader) {
    std::vector<std::string> out;
    if (auto header = reader.nextStartTag(); !header) return {"error: " + header.error().text};
    for (;;) {
        auto tag = reader.nextStartTag();
        if (!tag) {
            out.push_back("error: " + tag.error().text);
            return out;
        }
        auto node = reader.readRestOf(*tag, true);
        if (!node) {
            out.push_back("error: " + node.error().text);
            return out;
        }
        out.push_back(node->name.local + " [" + node->raw + "] [" + node->text + "] " +
                      std::to_string(node->children.size()));
    }
}

TEST(XmlReaderSplit, EverySplitPointGivesTheSameRawContent) {
    const std::vector<std::string> want = {
        "features [<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
        "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
        "<mechanism> DIGEST-MD5\n</mechanism></mechanisms>] [] 2",
        "message [<body>h\xC3\xA9llo &lt;&amp;&gt;&apos;&quot;&#65;&#x1F600;\n</body><subject>s</subject>"
        "<thread>t1</thread>] [] 3",
        "presence [<show>away</show><status>out</status>] [] 2",
        "iq [" + kIqPayload + "] [\n  \n  \xC3\xA9<raw>] 2",
        "error: EOF",
    };
    for (size_t cut = 0; cut < kSmallStream.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<std::string> chunks = {kSmallStream};
        if (cut > 0) chunks = {kSmallStream.substr(0, cut), kSmallStream.substr(cut)};
        ScriptedReader src(chunks, ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        ASSERT_EQ(readAllRaw(reader), want);
    }
}

TEST(XmlReaderSplit, OneByteReadsGiveTheSameElements) {
    std::vector<std::string> bytes;
    for (char c : kSmallStream) bytes.emplace_back(1, c);
    ScriptedReader src(bytes, ScriptedReader::After::Forbidden);
    XmlReader& reader = src.reader;
    EXPECT_EQ(readAll(reader, static_cast<int>(kSmallStreamElements.size()) - 1), kSmallStreamElements);
}

TEST(XmlReaderSplit, IqPayloadOfManyBlocksIsKeptAsReceived) {
    std::string payload;
    for (int i = 0; i < 2000; ++i) payload += "<item n='" + std::to_string(i) + "'>&amp;\xE2\x82\xAC</item>\n";
    ScriptedReader src({kHeader + "<iq id='big'>" + payload + "</iq>"}, ScriptedReader::After::End);
    XmlReader& reader = src.reader;
    ASSERT_TRUE(reader.nextStartTag());
    auto e = readElement(reader);
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_EQ(e->raw, payload);
    EXPECT_GT(src.reads(), 10);
}

// --- Reading no further than the answer needs -------------------------------

TEST(XmlReaderDemand, ReadsOnlyWhenTheAnswerIsNotYetComplete) {
    // The server's header and features come in one block and it then waits
    // for us: both must be answered from that block alone.
    ScriptedReader src(
        {kHeader + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                   "<mechanism>PLAIN</mechanism></mechanisms></stream:features>",
         "<message><body>one</body></message><presence/><message><bo", "dy>two</body></message>"},
        ScriptedReader::After::Forbidden);
    XmlReader& reader = src.reader;
    ASSERT_TRUE(reader.nextStartTag());
    EXPECT_EQ(src.reads(), 1);
    EXPECT_EQ(describe(readElement(reader)), "http://etherx.jabber.org/streams features: features tls=0 mechs=[PLAIN]");
    EXPECT_EQ(src.reads(), 1);
    EXPECT_EQ(readElement(reader)->childText("body"), "one");
    EXPECT_EQ(src.reads(), 2);
    EXPECT_EQ(readElement(reader)->name, (XmlName{kNsClient, "presence"}));
    EXPECT_EQ(src.reads(), 2);
    EXPECT_EQ(readElement(reader)->childText("body"), "two");
    EXPECT_EQ(src.reads(), 3);
}

TEST(XmlReaderDemand, StartTagIsAnsweredBeforeItsContentArrives) {
    ScriptedReader src({kHeader + "<iq id='1'>"}, ScriptedReader::After::Forbidden);
    XmlReader& reader = src.reader;
    ASSERT_TRUE(reader.nextStartTag());
    auto tag = reader.nextStartTag();
    ASSERT_TRUE(tag) << tag.error().text;
    EXPECT_EQ(tag->name, (XmlName{kNsClient, "iq"}));
    EXPECT_EQ(src.reads(), 1);
}

// --- Debug echo -------------------------------------------------------------------

TEST(XmlReaderEcho, EachReadGoesToTheEchoAsReceivedAndNoneWithoutIt) {
    const std::vector<std::string> chunks = {kHeader, "<message><body>he", "llo\n</body></message>"};
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        std::vector<std::string> blocks;
        ScriptedReader src(chunks, ScriptedReader::After::Fail, "connection closed",
                           on ? nw::Echo([&](std::string_view b) { blocks.emplace_back(b); }) : nw::Echo());
        XmlReader& reader = src.reader;
        ASSERT_TRUE(reader.nextStartTag());
        auto m = readElement(reader);
        EXPECT_EQ(readElement(reader).error().text, "connection closed");
        ASSERT_TRUE(m) << m.error().text;
        EXPECT_EQ(m->childText("body"), "hello\n");
        EXPECT_EQ(blocks, on ? chunks : std::vector<std::string>{});
    }
}

}  // namespace
