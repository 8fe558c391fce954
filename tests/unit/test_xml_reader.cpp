// The incoming XML reader and the recognised elements, fed from scripted reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "xmpp/negotiation.h"
#include "xmpp/stanzas.h"
#include "xml/xmlstream.h"

namespace {

using namespace nw::xmpp;
using nw::Error;
using nw::Result;

// Hands out scripted chunks, one per read (cut to the buffer size as a socket
// would). What follows the last chunk is set by `after`.
class ScriptedSource : public ByteSource {
public:
    enum class After { End, Fail, Forbidden };

    explicit ScriptedSource(std::vector<std::string> chunks, After after = After::End, std::string failText = {})
        : chunks_(std::move(chunks)), after_(after), failText_(std::move(failText)) {}

    Result<size_t> read(char* buf, size_t len) override {
        ++reads;
        if (next_ < chunks_.size()) {
            std::string& c = chunks_[next_];
            const size_t n = std::min(len, c.size() - offset_);
            std::memcpy(buf, c.data() + offset_, n);
            offset_ += n;
            if (offset_ == c.size()) {
                ++next_;
                offset_ = 0;
            }
            return n;
        }
        switch (after_) {
            case After::End: return size_t{0};
            case After::Fail: return nw::makeError(failText_);
            case After::Forbidden: break;
        }
        ADD_FAILURE() << "read after the last scripted chunk";
        return nw::makeError("read after the last scripted chunk");
    }

    int reads = 0;

private:
    std::vector<std::string> chunks_;
    size_t next_ = 0;
    size_t offset_ = 0;
    After after_;
    std::string failText_;
};

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.com' version='1.0' xml:lang='en'>";

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

// One line per element: its name and what the login or the receive loop
// takes from it; for the elements that neither looks into, their text and
// their children.
std::string describe(const XmlNode& e) {
    std::ostringstream o;
    o << e.name.ns << " " << e.name.local << ": ";
    if (e.name.is(kNsStreams, "features")) {
        const StreamFeatures f = featuresFrom(e);
        o << "features tls=" << f.starttlsOffered << " mechs=[" << join(f.mechanisms) << "]";
        return o.str();
    }
    if (e.name.is(kNsSasl, "failure")) {
        const SaslFailure f = saslFailureFrom(e);
        o << "failure [" << f.condition << "] [" << f.text << "]";
        return o.str();
    }
    auto in = incomingFrom(XmlNode(e));
    if (!in) {
        std::vector<std::string> children;
        for (const auto& c : e.children) children.push_back(c.name.local + "=" + c.text);
        o << "text [" << e.text << "] children [" << join(children) << "]";
        return o.str();
    }
    if (auto* m = std::get_if<IncomingMessage>(&*in)) {
        o << "message from=[" << e.attr("from") << "] type=[" << m->type << "] id=[" << m->id << "] body=["
          << e.childText("body") << "] subject=[" << e.childText("subject") << "] thread=[" << e.childText("thread")
          << "] error=[" << m->errorCondition << "] [" << m->errorText << "]";
    } else if (std::holds_alternative<IncomingPresence>(*in)) {
        o << "presence from=[" << e.attr("from") << "] to=[" << e.attr("to") << "] type=[" << e.attr("type")
          << "] show=[" << e.childText("show") << "] status=[" << e.childText("status") << "]";
    } else if (auto* q = std::get_if<IncomingIq>(&*in)) {
        o << "iq id=[" << q->id << "] from=[" << q->from << "] to=[" << e.attr("to") << "] type=[" << e.attr("type")
          << "] payload=[" << q->payload << "]";
    } else if (auto* se = std::get_if<StreamError>(&*in)) {
        o << "stream error [" << se->condition << "] [" << se->text << "]";
    }
    return o.str();
}

std::string describe(const Result<XmlNode>& r) { return r ? describe(*r) : "error: " + r.errorText(); }

// Reads the stream header, then `n` results of readElement.
std::vector<std::string> readAll(XmlReader& reader, int n) {
    std::vector<std::string> out;
    auto header = reader.nextStartTag();
    out.push_back(header ? "header " + header->name.ns + " " + header->name.local + " id=" + header->attr("id")
                         : "error: " + header.errorText());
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
        ScriptedSource src({kSmallStream}, ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        EXPECT_EQ(readAll(reader, n), kSmallStreamElements);
    }
    for (size_t cut = 1; cut < kSmallStream.size(); ++cut) {
        SCOPED_TRACE(cut);
        ScriptedSource src({kSmallStream.substr(0, cut), kSmallStream.substr(cut)}, ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        ASSERT_EQ(readAll(reader, n), kSmallStreamElements);
    }
}

// The same stream through nextStartTag and readRestOf: every element's raw
// content and text.
std::vector<std::string> readAllRaw(XmlReader& reader) {
    std::vector<std::string> out;
    if (auto header = reader.nextStartTag(); !header) return {"error: " + header.errorText()};
    for (;;) {
        auto tag = reader.nextStartTag();
        if (!tag) {
            out.push_back("error: " + tag.errorText());
            return out;
        }
        auto node = reader.readRestOf(*tag, true);
        if (!node) {
            out.push_back("error: " + node.errorText());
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
        ScriptedSource src(chunks, ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        ASSERT_EQ(readAllRaw(reader), want);
    }
}

TEST(XmlReaderSplit, OneByteReads) {
    std::vector<std::string> bytes;
    for (char c : kSmallStream) bytes.emplace_back(1, c);
    ScriptedSource src(bytes, ScriptedSource::After::Forbidden);
    XmlReader reader(src, nullptr);
    EXPECT_EQ(readAll(reader, static_cast<int>(kSmallStreamElements.size()) - 1), kSmallStreamElements);
}

TEST(XmlReaderSplit, LargePayloadAcrossManyBlocks) {
    std::string payload;
    for (int i = 0; i < 2000; ++i) payload += "<item n='" + std::to_string(i) + "'>&amp;\xE2\x82\xAC</item>\n";
    ScriptedSource src({kHeader + "<iq id='big'>" + payload + "</iq>"}, ScriptedSource::After::End);
    XmlReader reader(src, nullptr);
    ASSERT_TRUE(reader.nextStartTag());
    auto e = readElement(reader);
    ASSERT_TRUE(e) << e.errorText();
    EXPECT_EQ(e->raw, payload);
    EXPECT_GT(src.reads, 10);
}

// --- Reading no further than the answer needs -------------------------------

TEST(XmlReaderDemand, ReadsOnlyWhenTheAnswerIsNotYetComplete) {
    // The server's header and features come in one block and it then waits
    // for us: both must be answered from that block alone.
    ScriptedSource src(
        {kHeader + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                   "<mechanism>PLAIN</mechanism></mechanisms></stream:features>",
         "<message><body>one</body></message><presence/><message><bo", "dy>two</body></message>"},
        ScriptedSource::After::Forbidden);
    XmlReader reader(src, nullptr);
    ASSERT_TRUE(reader.nextStartTag());
    EXPECT_EQ(src.reads, 1);
    EXPECT_EQ(describe(readElement(reader)), "http://etherx.jabber.org/streams features: features tls=0 mechs=[PLAIN]");
    EXPECT_EQ(src.reads, 1);
    EXPECT_EQ(readElement(reader)->childText("body"), "one");
    EXPECT_EQ(src.reads, 2);
    EXPECT_EQ(readElement(reader)->name, (XmlName{kNsClient, "presence"}));
    EXPECT_EQ(src.reads, 2);
    EXPECT_EQ(readElement(reader)->childText("body"), "two");
    EXPECT_EQ(src.reads, 3);
}

TEST(XmlReaderDemand, StartTagIsAnsweredBeforeItsContentArrives) {
    ScriptedSource src({kHeader + "<iq id='1'>"}, ScriptedSource::After::Forbidden);
    XmlReader reader(src, nullptr);
    ASSERT_TRUE(reader.nextStartTag());
    auto tag = reader.nextStartTag();
    ASSERT_TRUE(tag) << tag.errorText();
    EXPECT_EQ(tag->name, (XmlName{kNsClient, "iq"}));
    EXPECT_EQ(src.reads, 1);
}

// --- Failures ------------------------------------------------------------------

struct FailureCase {
    const char* what;
    std::vector<std::string> chunks;
    ScriptedSource::After after;
    std::string error;
    int reads;  // reads made up to the failure; never more afterwards
};

TEST(XmlReaderFailure, IsKeptWithTheSameTextAndNothingMoreIsRead) {
    const std::vector<FailureCase> cases = {
        {"end tag, then end of input", {kHeader + "<presence/>\n</stream:stream>"}, ScriptedSource::After::End, "EOF", 1},
        {"end tag in a block of its own", {kHeader + "<presence/>", "</stream:stream>"}, ScriptedSource::After::Forbidden, "EOF", 2},
        {"bytes after the end tag are never parsed", {kHeader + "<presence/></stream:stream><junk", "more"},
         ScriptedSource::After::Forbidden, "EOF", 1},
        {"end of input inside the stream", {kHeader + "\n<presence>\n", "<sta"}, ScriptedSource::After::End,
         "XML syntax error on line 3: unexpected EOF", 3},
        {"end of input before anything", {}, ScriptedSource::After::End, "XML syntax error on line 1: unexpected EOF", 1},
        {"end of input inside the header", {"<?xml version='1.0'?>\n<stream:str"}, ScriptedSource::After::End,
         "XML syntax error on line 2: unexpected EOF", 2},
        {"mismatched tag; later line feeds do not count", {kHeader + "\n\n<presence></message>\n\n\n<a>"},
         ScriptedSource::After::Forbidden, "XML syntax error on line 3: mismatched tag", 1},
        {"malformed in a later block", {kHeader + "\n", "<presence>\n<show>a<</show>"}, ScriptedSource::After::Forbidden,
         "XML syntax error on line 3: not well-formed (invalid token)", 2},
        {"undefined entity", {kHeader + "<presence><status>&nbsp;</status></presence>"}, ScriptedSource::After::Forbidden,
         "XML syntax error on line 1: undefined entity", 1},
        {"invalid UTF-8", {kHeader + "<presence><status>\xE9</status></presence>"}, ScriptedSource::After::Forbidden,
         "XML syntax error on line 1: not well-formed (invalid token)", 1},
        {"failed read", {kHeader + "<presence>"}, ScriptedSource::After::Fail, "read tcp 10.0.0.1:5222: connection reset by peer", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSource src(c.chunks, c.after, "read tcp 10.0.0.1:5222: connection reset by peer");
        XmlReader reader(src, nullptr);
        Result<XmlNode> first = nw::makeError("not reached");
        if (auto header = reader.nextStartTag(); !header) {
            first = header.error();
        } else {
            EXPECT_FALSE(reader.failed());
            do first = readElement(reader);
            while (first);
        }
        EXPECT_EQ(first.errorText(), c.error);
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(src.reads, c.reads);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(readElement(reader).errorText(), c.error);
            EXPECT_EQ(reader.nextStartTag().errorText(), c.error);
        }
        StartTag t;
        EXPECT_EQ(reader.readRestOf(t).errorText(), c.error);
        EXPECT_EQ(src.reads, c.reads);
    }
}

TEST(XmlReaderFailure, DeclarationsAreRejectedAndNeverExpanded) {
    const std::vector<std::string> docs = {
        "<?xml version='1.0'?><!DOCTYPE stream:stream [<!ENTITY boom 'BOOM'>]>" + kHeader.substr(21) +
            "<message><body>&boom;</body></message>",
        "<!DOCTYPE stream:stream SYSTEM 'file:///etc/passwd'>" + kHeader.substr(21) + "<message/>",
        "<!DOCTYPE x [<!ENTITY % p SYSTEM 'http://127.0.0.1:1/x.dtd'> %p;]><x/>",
        "<!DOCTYPE x>\n<x/>",
    };
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc);
        ScriptedSource src({doc}, ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        auto tag = reader.nextStartTag();
        ASSERT_FALSE(tag) << "got <" << tag->name.local << ">";
        EXPECT_EQ(tag.errorText(), "XML syntax error on line 1: document type declarations are not allowed");
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(readElement(reader).errorText(), tag.errorText());
    }
}

// --- Unrecognised elements --------------------------------------------------------

TEST(XmlReaderElements, UnrecognisedElementLeavesTheReaderInsideIt) {
    ScriptedSource src({kHeader + "<foo xmlns='urn:x:foo' a='1'><bar/><baz xmlns='urn:x:baz'>text</baz>"
                                  "<message from='x@y'><body>inner</body></message></foo><presence type='probe'/>"},
                       ScriptedSource::After::Forbidden);
    XmlReader reader(src, nullptr);
    ASSERT_TRUE(reader.nextStartTag());
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:foo <foo/>");
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:foo <bar/>");
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:baz <baz/>");
    EXPECT_FALSE(reader.failed());
    // The message inherits urn:x:foo from <foo>: still unrecognised.
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:foo <message/>");
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:foo <body/>");
    EXPECT_EQ(describe(readElement(reader)),
              "jabber:client presence: presence from=[] to=[] type=[probe] show=[] status=[]");
}

TEST(XmlReaderElements, RecognisedElementNestedInUnrecognisedIsReadAsTopLevel) {
    ScriptedSource src({kHeader + "<x:wrap xmlns:x='urn:x'><x:a/><x:b/><message id='n'><body>in</body></message>"
                                  "</x:wrap><message id='after'/>"},
                       ScriptedSource::After::Forbidden);
    XmlReader reader(src, nullptr);
    ASSERT_TRUE(reader.nextStartTag());
    EXPECT_EQ(readElement(reader).errorText(), "unexpected XMPP message urn:x <wrap/>");
    EXPECT_EQ(readElement(reader).errorText(), "unexpected XMPP message urn:x <a/>");
    EXPECT_EQ(readElement(reader).errorText(), "unexpected XMPP message urn:x <b/>");
    auto m = readElement(reader);
    ASSERT_TRUE(m) << m.errorText();
    EXPECT_EQ(m->attr("id"), "n");
    EXPECT_EQ(m->childText("body"), "in");
    // The wrapper's end tag is passed over.
    EXPECT_EQ(readElement(reader)->attr("id"), "after");
}

TEST(XmlReaderElements, NamesMatchExactly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<Message/>", "unexpected XMPP message jabber:client <Message/>"},
        {"<message xmlns='jabber:server'/>", "unexpected XMPP message jabber:server <message/>"},
        {"<message xmlns=''/>", "unexpected XMPP message  <message/>"},
        {"<stream:Features/>", "unexpected XMPP message http://etherx.jabber.org/streams <Features/>"},
        {"<features/>", "unexpected XMPP message jabber:client <features/>"},
        {"<success xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", "unexpected XMPP message urn:ietf:params:xml:ns:xmpp-tls <success/>"},
        {"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", "unexpected XMPP message urn:ietf:params:xml:ns:xmpp-sasl <proceed/>"},
        {"<bind xmlns='urn:ietf:params:xml:ns:xmpp-session'/>", "unexpected XMPP message urn:ietf:params:xml:ns:xmpp-session <bind/>"},
        {"<iq xmlns='JABBER:CLIENT'/>", "unexpected XMPP message JABBER:CLIENT <iq/>"},
    };
    for (const auto& [xml, err] : cases) {
        SCOPED_TRACE(xml);
        ScriptedSource src({kHeader + xml}, ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        ASSERT_TRUE(reader.nextStartTag());
        EXPECT_EQ(readElement(reader).errorText(), err);
        EXPECT_FALSE(reader.failed());
    }
}

TEST(XmlReaderElements, ValuesOfTheRecognisedElements) {
    const std::string tls = " xmlns='urn:ietf:params:xml:ns:xmpp-tls'";
    const std::string sasl = " xmlns='urn:ietf:params:xml:ns:xmpp-sasl'";
    const std::string stanzas = " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<stream:features><starttls" + tls + "/><mechanisms" + sasl +
             "><mechanism>SCRAM-SHA-1</mechanism><other>x</other><mechanism>ANONYMOUS</mechanism></mechanisms>"
             "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>",
         "http://etherx.jabber.org/streams features: features tls=1 mechs=[SCRAM-SHA-1,ANONYMOUS]"},
        {"<stream:features><starttls/><mechanisms><mechanism>PLAIN</mechanism></mechanisms></stream:features>",
         "http://etherx.jabber.org/streams features: features tls=0 mechs=[]"},
        {"<stream:features/>", "http://etherx.jabber.org/streams features: features tls=0 mechs=[]"},
        {"<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>",
         "http://etherx.jabber.org/streams error: stream error [conflict] []"},
        {"<stream:error><stanza-too-big xmlns='urn:xmpp:errors'/><policy-violation xmlns='urn:ietf:params:xml:ns:"
         "xmpp-streams'/><text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>XML stanza is too big</text>"
         "<system-shutdown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>",
         "http://etherx.jabber.org/streams error: stream error [policy-violation] [XML stanza is too big]"},
        {"<stream:error><text>not in the namespace</text><x:a xmlns:x='urn:ietf:params:xml:ns:xmpp-streams'>"
         "<b/></x:a></stream:error>",
         "http://etherx.jabber.org/streams error: stream error [a] []"},
        {"<starttls" + tls + "><required/></starttls>", "urn:ietf:params:xml:ns:xmpp-tls starttls: text [] children [required=]"},
        {"<starttls" + tls + "/>", "urn:ietf:params:xml:ns:xmpp-tls starttls: text [] children []"},
        {"<proceed" + tls + "/>", "urn:ietf:params:xml:ns:xmpp-tls proceed: text [] children []"},
        {"<failure" + tls + "/>", "urn:ietf:params:xml:ns:xmpp-tls failure: text [] children []"},
        {"<abort" + sasl + "/>", "urn:ietf:params:xml:ns:xmpp-sasl abort: text [] children []"},
        {"<success" + sasl + ">dj1yc3BhdXRo</success>", "urn:ietf:params:xml:ns:xmpp-sasl success: text [dj1yc3BhdXRo] children []"},
        {"<mechanisms" + sasl + "><mechanism>PLAIN</mechanism><mechanism>X-OAUTH2</mechanism></mechanisms>",
         "urn:ietf:params:xml:ns:xmpp-sasl mechanisms: text [] children [mechanism=PLAIN,mechanism=X-OAUTH2]"},
        {"<challenge" + sasl + ">\n  cmVhbG09 <x>inner</x>Ig==\n</challenge>",
         "urn:ietf:params:xml:ns:xmpp-sasl challenge: text [\n  cmVhbG09 Ig==\n] children [x=inner]"},
        {"<response" + sasl + "/>", "urn:ietf:params:xml:ns:xmpp-sasl response: text [] children []"},
        {"<failure" + sasl + "><text xml:lang='en'>Wrong password</text><not-authorized/></failure>",
         "urn:ietf:params:xml:ns:xmpp-sasl failure: failure [not-authorized] [Wrong password]"},
        {"<failure" + sasl + "><aborted/><text> why </text><account-disabled/><text>second</text></failure>",
         "urn:ietf:params:xml:ns:xmpp-sasl failure: failure [account-disabled] [ why ]"},
        {"<failure" + sasl + "/>", "urn:ietf:params:xml:ns:xmpp-sasl failure: failure [] []"},
        {"<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>me@example.com/abc</jid></bind>",
         "urn:ietf:params:xml:ns:xmpp-bind bind: text [] children [jid=me@example.com/abc]"},
        {"<message to='me@example.com' from='x@example.com/r' type='error' id='7f3a'><body xmlns='urn:other'>b</body>"
         "<error type='cancel'><text" + stanzas + ">Gone away</text><x:other xmlns:x='urn:x'/>"
         "<service-unavailable" + stanzas + "/><not-allowed" + stanzas + "/></error></message>",
         "jabber:client message: message from=[x@example.com/r] type=[error] id=[7f3a] body=[b] subject=[] "
         "thread=[] error=[service-unavailable] [Gone away]"},
        {"<message><body>a<b>x</b>c</body><error><text>t</text></error></message>",
         "jabber:client message: message from=[] type=[] id=[] body=[ac] subject=[] thread=[] error=[] []"},
        {"<message><body> untrimmed\n</body><delay xmlns='urn:xmpp:delay' stamp='2002-09-10T23:08:25Z'/></message>",
         "jabber:client message: message from=[] type=[] id=[] body=[ untrimmed\n] subject=[] thread=[] error=[] []"},
        {"<presence from='a@b/c' to='me@b' type='unavailable' xml:lang='en'><show>dnd</show><status>busy &amp; "
         "away</status><priority>5</priority></presence>",
         "jabber:client presence: presence from=[a@b/c] to=[me@b] type=[unavailable] show=[dnd] status=[busy & away]"},
        {"<iq id='e' type='result'/>", "jabber:client iq: iq id=[e] from=[] to=[] type=[result] payload=[]"},
        {"<iq id='n'><iq><iq/></iq>  </iq>", "jabber:client iq: iq id=[n] from=[] to=[] type=[] payload=[<iq><iq/></iq>  ]"},
        {"<iq id='q' from='s' to='me' type='get'>\n <ping xmlns='urn:xmpp:ping'/> \n</iq>",
         "jabber:client iq: iq id=[q] from=[s] to=[me] type=[get] payload=[\n <ping xmlns='urn:xmpp:ping'/> \n]"},
        {"<error><x/></error>", "jabber:client error: text [] children [x=]"},
    };
    for (const auto& [xml, want] : cases) {
        SCOPED_TRACE(xml);
        ScriptedSource src({kHeader + xml}, ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        ASSERT_TRUE(reader.nextStartTag());
        EXPECT_EQ(describe(readElement(reader)), want);
    }
}

// How the login finds the bind element of a bind reply: a direct child, in
// exactly the binding namespace.
TEST(XmlReaderElements, ChildByNameAndNamespaceAmongDirectChildren) {
    const std::string bind = " xmlns='urn:ietf:params:xml:ns:xmpp-bind'";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<iq type='result' id='x'><bind" + bind + "><jid>me@example.com/abc</jid></bind></iq>", true},
        {"<iq type='error'><bind" + bind + "/><error type='cancel'/></iq>", true},
        {"<iq><bind xmlns='urn:ietf:params:xml:ns:xmpp-session'><jid>a@b</jid></bind></iq>", false},
        {"<iq><query><bind" + bind + "><jid>a@b</jid></bind></query></iq>", false},
    };
    for (const auto& [xml, found] : cases) {
        SCOPED_TRACE(xml);
        ScriptedSource src({kHeader + xml}, ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        ASSERT_TRUE(reader.nextStartTag());
        auto e = readElement(reader);
        ASSERT_TRUE(e) << e.errorText();
        EXPECT_EQ(e->child("bind", kNsBind) != nullptr, found);
    }
}

// --- nextStartTag and readRestOf --------------------------------------------------

TEST(XmlReaderTags, NextStartTagPassesOverEverythingElse) {
    ScriptedSource src({kHeader + "  text <!-- comment --><?pi data?><a><b>x</b></a>\n<!-- c --> <c/></stream:stream>"},
                       ScriptedSource::After::Forbidden);
    XmlReader reader(src, nullptr);
    auto header = reader.nextStartTag();
    ASSERT_TRUE(header) << header.errorText();
    EXPECT_EQ(header->name, (XmlName{kNsStreams, "stream"}));
    EXPECT_EQ(header->attr("from"), "example.com");
    EXPECT_EQ(header->attr("lang"), "");  // xml:lang is in the XML namespace
    for (const char* local : {"a", "b", "c"}) {
        auto tag = reader.nextStartTag();
        ASSERT_TRUE(tag) << tag.errorText();
        EXPECT_EQ(tag->name, (XmlName{kNsClient, local}));
    }
    // The stream's own end tag is passed over too; then the stream is over.
    EXPECT_EQ(reader.nextStartTag().errorText(), "EOF");
}

TEST(XmlReaderTags, ReadRestOfBuildsTheTree) {
    const std::string content = "t1<b xmlns='urn:b' k='v'>in<d/></b>t2&amp;<p:c/>t3<!-- c --><?pi x?>";
    ScriptedSource src({kHeader + "  text <!-- comment --><?pi data?><p:a xmlns:p='urn:p' p:x='1' y='2' xml:lang='de'>",
                        content + "</p:a>\n<z/>"},
                       ScriptedSource::After::Forbidden);
    XmlReader reader(src, nullptr);
    ASSERT_TRUE(reader.nextStartTag());
    auto tag = reader.nextStartTag();
    ASSERT_TRUE(tag) << tag.errorText();
    EXPECT_EQ(tag->name, (XmlName{"urn:p", "a"}));
    ASSERT_EQ(tag->attrs.size(), 3u);
    EXPECT_EQ(tag->attrs[0].name, (XmlName{"urn:p", "x"}));
    EXPECT_EQ(tag->attrs[2].name, (XmlName{"http://www.w3.org/XML/1998/namespace", "lang"}));
    EXPECT_EQ(tag->attr("x"), "");
    EXPECT_EQ(tag->attr("y"), "2");

    auto node = reader.readRestOf(*tag, true);
    ASSERT_TRUE(node) << node.errorText();
    EXPECT_EQ(node->name, (XmlName{"urn:p", "a"}));
    EXPECT_EQ(node->attr("y"), "2");
    EXPECT_EQ(node->text, "t1t2&t3");
    EXPECT_EQ(node->raw, content);
    ASSERT_EQ(node->children.size(), 2u);
    EXPECT_EQ(node->children[0].name, (XmlName{"urn:b", "b"}));
    EXPECT_EQ(node->children[0].text, "in");
    EXPECT_EQ(node->children[0].attr("k"), "v");
    ASSERT_EQ(node->children[0].children.size(), 1u);
    EXPECT_EQ(node->children[0].children[0].name, (XmlName{"urn:b", "d"}));
    EXPECT_EQ(node->children[1].name, (XmlName{"urn:p", "c"}));
    EXPECT_NE(node->child("c", "urn:p"), nullptr);
    EXPECT_EQ(node->child("c", "urn:b"), nullptr);
    EXPECT_EQ(node->child("b")->text, "in");

    auto next = reader.nextStartTag();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, (XmlName{kNsClient, "z"}));
    auto empty = reader.readRestOf(*next, true);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->raw, "");
    EXPECT_TRUE(empty->children.empty());
}

TEST(XmlReaderTags, RawIsLeftEmptyUnlessAsked) {
    ScriptedSource src({kHeader + "<a>x<b/></a>"}, ScriptedSource::After::Forbidden);
    XmlReader reader(src, nullptr);
    ASSERT_TRUE(reader.nextStartTag());
    auto tag = reader.nextStartTag();
    ASSERT_TRUE(tag);
    auto node = reader.readRestOf(*tag);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->raw, "");
    EXPECT_EQ(node->text, "x");
}

// --- Limits ----------------------------------------------------------------------

// Serves `head`, then unit(0), unit(1), ... made as they are read: without end,
// or `units` of them and then end of input. Fills every read, as a fast
// server would, and notes the most heap in use between reads.
class RepeatingSource : public ByteSource {
public:
    RepeatingSource(std::string head, std::function<std::string(uint64_t)> unit, uint64_t units = UINT64_MAX)
        : left_(std::move(head)), unit_(std::move(unit)), units_(units), heapBefore_(heapInUse()) {}

    Result<size_t> read(char* buf, size_t len) override {
        heapPeak = std::max(heapPeak, heapInUse() - std::min(heapInUse(), heapBefore_));
        // A reader that takes in far more than any limit allows is not
        // going to stop by itself.
        if (served > (16u << 20)) return nw::makeError("read far too much");
        size_t n = 0;
        while (n < len) {
            if (at_ == left_.size()) {
                if (next_ == units_) break;
                left_ = unit_(next_++);
                at_ = 0;
            }
            const size_t k = std::min(len - n, left_.size() - at_);
            std::memcpy(buf + n, left_.data() + at_, k);
            at_ += k;
            n += k;
        }
        served += n;
        return n;
    }

    uint64_t served = 0;
    size_t heapPeak = 0;  // above the heap in use when the source was made

private:
    // Zero where the allocator is not glibc's (under a sanitizer, say).
    static size_t heapInUse() {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;  // small blocks, and the large ones mapped apart
    }

    std::string left_;
    size_t at_ = 0;
    std::function<std::string(uint64_t)> unit_;
    uint64_t next_ = 0;
    uint64_t units_;
    size_t heapBefore_;
};

std::function<std::string(uint64_t)> same(std::string unit) {
    return [unit](uint64_t) { return unit; };
}

const std::string kTooLarge = "XML element larger than 1 MiB";
const std::string kTooManyNames = "XML names of the stream larger than 4 MiB";
const std::string kTooDeep = "XML elements nested deeper than 256 levels";
const std::string kBareHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' ";

// Reads the stream header, then elements (by readElement, or by nextStartTag
// and readRestOf) until the reader fails for good; its text.
std::string readUntilFailure(XmlReader& reader, bool byTag) {
    auto header = reader.nextStartTag();
    if (!header) return header.errorText();
    for (;;) {
        std::string error;
        if (byTag) {
            auto tag = reader.nextStartTag();
            if (!tag) {
                error = tag.errorText();
            } else if (auto node = reader.readRestOf(*tag); !node) {
                error = node.errorText();
            }
        } else if (auto e = readElement(reader); !e) {
            error = e.errorText();
        }
        if (reader.failed()) return error;
    }
}

TEST(XmlReaderLimits, HostilePayloadsFailEarlyWithTheLimitsText) {
    struct Case {
        const char* what;
        std::string head;
        std::function<std::string(uint64_t)> unit;
        std::string error;
        std::string errorByTag = "";  // when reading the unrecognised element whole fails first
    };
    const std::vector<Case> cases = {
        // Inside a top-level element.
        {"text", kHeader + "<message><body>", same("endless text\n"), kTooLarge},
        {"attribute of a child", kHeader + "<message><body xml:lang='", same("endless value "), kTooLarge},
        {"comment", kHeader + "<message><!--", same("endless comment "), kTooLarge},
        {"processing instruction", kHeader + "<message><?pi ", same("endless data "), kTooLarge},
        {"CDATA", kHeader + "<message><body><![CDATA[", same("endless <data> "), kTooLarge},
        {"nesting", kHeader + "<message>", same("<a>"), kTooDeep},
        {"many children", kHeader + "<message>", same("<a/>"), kTooLarge},
        {"many children, long namespace", kHeader + "<message><x xmlns='urn:" + std::string(2000, 'n') + "'>",
         same("<a/>"), kTooLarge},
        {"many attributes", kHeader + "<message><a", [](uint64_t i) { return " a" + std::to_string(i) + "=''"; },
         kTooLarge},
        {"distinct names", kHeader + "<message>", [](uint64_t i) { return "<a" + std::to_string(i) + "/>"; },
         kTooLarge},
        // The stream header.
        {"header attribute", kBareHeader + "id='", same("endless value "), kTooLarge},
        {"header attributes", kBareHeader, [](uint64_t i) { return " a" + std::to_string(i) + "=''"; }, kTooLarge},
        {"comment before the header", "<?xml version='1.0'?><!--", same("endless comment "), kTooLarge},
        {"processing instruction before the header", "<?pi ", same("endless data "), kTooLarge},
        // Between elements.
        {"attribute of a top-level element", kHeader + "<presence/><message id='", same("endless value "), kTooLarge},
        {"comment between elements", kHeader + "<presence/><!--", same("endless comment "), kTooLarge},
        {"processing instruction between elements", kHeader + "<presence/><?pi ", same("endless data "), kTooLarge},
        {"nesting of unrecognised elements", kHeader, same("<x>"), kTooDeep},
        {"distinct names between elements", kHeader, [](uint64_t i) { return "<a" + std::to_string(i) + "/>"; },
         kTooManyNames},
        {"distinct names in unrecognised elements", kHeader + "<x xmlns='urn:x'>",
         [](uint64_t i) { return "<a" + std::to_string(i) + " b" + std::to_string(i) + "=''/>"; }, kTooManyNames,
         kTooLarge},
    };
    for (bool byTag : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byTag ? ", by tag and rest" : ", by element"));
            RepeatingSource src(c.head, c.unit);
            XmlReader reader(src, nullptr);
            const std::string& error = byTag && !c.errorByTag.empty() ? c.errorByTag : c.error;
            EXPECT_EQ(readUntilFailure(reader, byTag), error);
            // Stopped within a block of the limit, and failed for good.
            EXPECT_LE(src.served, c.head.size() + kMaxElementBytes + 4096);
            // The element and what expat holds of it, and expat's tables.
            EXPECT_LE(src.heapPeak, 8 * kMaxElementBytes);
            const uint64_t served = src.served;
            EXPECT_EQ(readElement(reader).errorText(), error);
            EXPECT_EQ(reader.nextStartTag().errorText(), error);
            EXPECT_EQ(src.served, served);
        }
    }
}

TEST(XmlReaderLimits, WhatIsPassedOverCostsNothingAndIsNotLimited) {
    struct Case {
        const char* what;
        std::string head;
        std::string unit;
        int lineFeeds;  // in the unit
    };
    const std::vector<Case> cases = {
        {"white space before the header", "<?xml version='1.0'?>", "\n \t \r\n ", 2},
        {"white space between elements", kHeader + "<presence/>", "\n \t \r\n ", 2},
        {"text between elements", kHeader, "keep-alive text ", 0},
        {"CDATA between elements", kHeader + "<![CDATA[", "<data> ", 0},
        {"small elements", kHeader, "<presence/><message><body>b</body></message>", 0},
        {"end tags of unrecognised elements", kHeader, "<x>a</x>", 0},
    };
    for (bool byTag : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byTag ? ", by tag and rest" : ", by element"));
            // Some megabytes, then the end of input.
            const uint64_t units = (8u << 20) / c.unit.size();
            RepeatingSource src(c.head, same(c.unit), units);
            XmlReader reader(src, nullptr);
            EXPECT_EQ(readUntilFailure(reader, byTag),
                      "XML syntax error on line " + std::to_string(1 + c.lineFeeds * units) + ": unexpected EOF");
            EXPECT_EQ(src.served, c.head.size() + units * c.unit.size());
            EXPECT_LE(src.heapPeak, 256u << 10);
        }
    }
}

TEST(XmlReaderLimits, ElementJustUnderTheLimitIsReadWholeAndALittleMoreFails) {
    const size_t under = kMaxElementBytes - 8192;
    // A child costs its bytes and its node, whose namespace (inherited from
    // the stream) is a string of its own.
    const size_t childCost = sizeof(XmlNode) + std::strlen(kNsClient) + 4;
    struct Case {
        const char* what;
        std::function<std::string(size_t)> element;  // of about that many bytes
        size_t textSize, attrSize, childCount;
    };
    const std::vector<Case> cases = {
        {"text", [](size_t n) { return "<message><body>" + std::string(n, 'b') + "</body></message>"; }, under, 0, 1},
        {"attribute", [](size_t n) { return "<message id='" + std::string(n, 'i') + "'/>"; }, 0, under, 0},
        {"children",
         [&](size_t n) {
             std::string s = "<message>";
             for (size_t i = 0; i < n / childCost; ++i) s += "<a/>";
             return s + "</message>";
         },
         0, 0, under / childCost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSource src({kHeader + c.element(under) + "<presence/>"}, ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        ASSERT_TRUE(reader.nextStartTag());
        auto e = readElement(reader);
        ASSERT_TRUE(e) << e.errorText();
        EXPECT_EQ(e->childText("body").size(), c.textSize);
        EXPECT_EQ(e->attr("id").size(), c.attrSize);
        EXPECT_EQ(e->children.size(), c.childCount);
        EXPECT_EQ(readElement(reader)->name.local, "presence");

        // Over by more than a block; and over by less, its end in a read
        // of its own, so that only that read's bytes pass the limit.
        for (size_t over : {under + 16384, kMaxElementBytes}) {
            const std::string e = c.element(over);
            ScriptedSource larger({kHeader + e.substr(0, e.size() - 1000), e.substr(e.size() - 1000) + "<presence/>"},
                                  ScriptedSource::After::Forbidden);
            XmlReader reader2(larger, nullptr);
            ASSERT_TRUE(reader2.nextStartTag());
            EXPECT_EQ(readElement(reader2).errorText(), kTooLarge) << over;
        }
    }
}

TEST(XmlReaderLimits, TwoHundredFiftySixLevelsAreReadAndOneMoreFails) {
    auto nest = [](int levels, const std::string& inner) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += "<a>";
        s += inner;
        for (int i = 0; i < levels; ++i) s += "</a>";
        return s;
    };
    // The message stands at level 1: 255 levels below it reach level 256.
    for (int below : {255, 256}) {
        SCOPED_TRACE(below);
        ScriptedSource src({kHeader + "<message>" + nest(below, "x") + "</message><presence/>"},
                           ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        ASSERT_TRUE(reader.nextStartTag());
        auto e = readElement(reader);
        if (below == 256) {
            EXPECT_EQ(e.errorText(), kTooDeep);
            EXPECT_TRUE(reader.failed());
            continue;
        }
        ASSERT_TRUE(e) << e.errorText();
        const XmlNode* n = &*e;
        for (int i = 0; i < below; ++i) n = &n->children.at(0);
        EXPECT_EQ(n->text, "x");
        EXPECT_EQ(readElement(reader)->name.local, "presence");
    }
    // Unrecognised elements count alike: a presence inside 255 of them
    // stands at level 256, inside 256 at level 257.
    for (int around : {255, 256}) {
        SCOPED_TRACE(around);
        std::string wrappers;
        for (int i = 0; i < around; ++i) wrappers += "<x xmlns='urn:x'>";
        ScriptedSource src({kHeader + wrappers + "<presence xmlns='jabber:client'/>"}, ScriptedSource::After::Forbidden);
        XmlReader reader(src, nullptr);
        ASSERT_TRUE(reader.nextStartTag());
        for (int i = 0; i < around; ++i)
            ASSERT_EQ(readElement(reader).errorText(), "unexpected XMPP message urn:x <x/>");
        auto e = readElement(reader);
        if (around == 256) {
            EXPECT_EQ(e.errorText(), kTooDeep);
        } else {
            ASSERT_TRUE(e) << e.errorText();
            EXPECT_EQ(e->name.local, "presence");
        }
    }
}

// --- Debug echo -------------------------------------------------------------------

TEST(XmlReaderEcho, EachReadGoesToTheEchoAsReceived) {
    const std::vector<std::string> chunks = {kHeader, "<message><body>he", "llo\n</body></message>"};
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        std::vector<std::string> blocks;
        ScriptedSource src(chunks, ScriptedSource::After::Fail, "connection closed");
        XmlReader reader(src, on ? Echo([&](std::string_view b) { blocks.emplace_back(b); }) : Echo());
        ASSERT_TRUE(reader.nextStartTag());
        auto m = readElement(reader);
        EXPECT_EQ(readElement(reader).errorText(), "connection closed");
        ASSERT_TRUE(m) << m.errorText();
        EXPECT_EQ(m->childText("body"), "hello\n");
        EXPECT_EQ(blocks, on ? chunks : std::vector<std::string>{});
    }
}

}  // namespace
