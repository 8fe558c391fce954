// The top-level elements the session reads whole (readElement), and the
// reader on a caller's own list of wanted elements.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "xml_support.h"

namespace {

using namespace nw::xmpp;
using namespace nw::transport;
using namespace nw::xml;
using nwtest::describe;
using nwtest::kHeader;
using nwtest::ScriptedReader;

// readElement answers a start tag it does not recognise with an error value, and the next call
// goes on at the following start tag, which may be a child. The script therefore yields foo, bar,
// baz, message and body one by one, then presence once foo has closed; the text and end tags
// between them yield nothing.
TEST(XmlReaderElements, UnrecognisedElementLeavesTheReaderInsideIt) {
    ScriptedReader src({kHeader + "<foo xmlns='urn:x:foo' a='1'><bar/><baz xmlns='urn:x:baz'>text</baz>"
                                  "<message from='x@y'><body>inner</body></message></foo><presence type='probe'/>"},
                       ScriptedReader::After::Forbidden);
    XmlReader& reader = src.reader;
    ASSERT_TRUE(reader.nextStartTag());
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:foo <foo/>");
    // An unrecognised element is an error of this one call. failed() stays false, which is how a
    // caller tells it from a failure that ends the reader.
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:foo <bar/>");
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:baz <baz/>");
    EXPECT_FALSE(reader.failed());
    // The message inherits urn:x:foo from <foo>: still unrecognised.
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:foo <message/>");
    EXPECT_EQ(describe(readElement(reader)), "error: unexpected XMPP message urn:x:foo <body/>");
    // The default namespace set on foo ends with foo, so this presence falls back to jabber:client
    // from the stream header and is recognised. Absent attributes and children show as empty
    // brackets.
    EXPECT_EQ(describe(readElement(reader)),
              "jabber:client presence: presence from=[] to=[] type=[probe] show=[] status=[]");
}

// Declaring the prefix x leaves the default namespace alone, so the unprefixed message inside the
// wrapper is still in jabber:client and is recognised at that depth. wrap, a and b are in urn:x
// and are not.
TEST(XmlReaderElements, RecognisedElementNestedInUnrecognisedIsReadAsTopLevel) {
    ScriptedReader src({kHeader + "<x:wrap xmlns:x='urn:x'><x:a/><x:b/><message id='n'><body>in</body></message>"
                                  "</x:wrap><message id='after'/>"},
                       ScriptedReader::After::Forbidden);
    XmlReader& reader = src.reader;
    ASSERT_TRUE(reader.nextStartTag());
    // The error carries the local name without its prefix: x:wrap is reported as wrap in urn:x.
    EXPECT_EQ(readElement(reader).error().text, "unexpected XMPP message urn:x <wrap/>");
    EXPECT_EQ(readElement(reader).error().text, "unexpected XMPP message urn:x <a/>");
    EXPECT_EQ(readElement(reader).error().text, "unexpected XMPP message urn:x <b/>");
    auto m = readElement(reader);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->attr("id"), "n");
    EXPECT_EQ(m->childText("body"), "in");
    // The wrapper's end tag is passed over.
    EXPECT_EQ(readElement(reader)->attr("id"), "after");
}

// Name and namespace must both match, letter case included. The table puts a known name under a
// foreign namespace, such as success under the TLS one, or changes only the case, as in Message
// and JABBER:CLIENT.
TEST(XmlReaderElements, NamesMatchExactly) {
    // Each pair holds the XML after the stream header and the full error text. With xmlns='' the
    // namespace is empty, so two blanks stand side by side in that text. features without its
    // prefix lands in jabber:client, the header's default.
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
        ScriptedReader src({kHeader + xml}, ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        ASSERT_TRUE(reader.nextStartTag());
        EXPECT_EQ(readElement(reader).error().text, err);
        EXPECT_FALSE(reader.failed());
    }
}

// Which of several candidates counts differs by element. A stream error and a stanza error give
// their first condition in the proper namespace, whereas a SASL failure gives the last one,
// account-disabled after aborted, but the first text.
TEST(XmlReaderElements, EachRecognisedElementGivesWhatTheSessionTakes) {
    // The leading blank lets these constants be spliced in right behind an element name.
    const std::string tls = " xmlns='urn:ietf:params:xml:ns:xmpp-tls'";
    const std::string sasl = " xmlns='urn:ietf:params:xml:ns:xmpp-sasl'";
    const std::string stanzas = " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'";
    // Inside features, starttls and mechanisms without their own xmlns inherit jabber:client and
    // give tls=0 and no mechanisms, yet a message's body counts even in urn:other. Text is an
    // element's own characters, untrimmed: a, then a child b holding x, then c gives ac. An iq's
    // payload is its content exactly as received, blanks and nested iq elements included.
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
        // The stream's end tag is not sent, so the element has to be given from this one chunk
        // while the stream is still open.
        ScriptedReader src({kHeader + xml}, ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        ASSERT_TRUE(reader.nextStartTag());
        EXPECT_EQ(describe(readElement(reader)), want);
    }
}

// How the login finds the bind element of a bind reply: a direct child, in
// exactly the binding namespace.
TEST(XmlReaderElements, ChildIsFoundByNameAndNamespaceAmongDirectChildrenOnly) {
    const std::string bind = " xmlns='urn:ietf:params:xml:ns:xmpp-bind'";
    // The flag says whether child() should find the bind element. In the second case the reply is
    // of type error and the lookup still succeeds, since it goes by the children and not by the
    // type. In the third the name fits but the namespace is the session one; in the fourth bind
    // sits below query, one level too deep.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<iq type='result' id='x'><bind" + bind + "><jid>me@example.com/abc</jid></bind></iq>", true},
        {"<iq type='error'><bind" + bind + "/><error type='cancel'/></iq>", true},
        {"<iq><bind xmlns='urn:ietf:params:xml:ns:xmpp-session'><jid>a@b</jid></bind></iq>", false},
        {"<iq><query><bind" + bind + "><jid>a@b</jid></bind></query></iq>", false},
    };
    for (const auto& [xml, found] : cases) {
        SCOPED_TRACE(xml);
        ScriptedReader src({kHeader + xml}, ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        ASSERT_TRUE(reader.nextStartTag());
        auto e = readElement(reader);
        ASSERT_TRUE(e) << e.error().text;
        EXPECT_EQ(e->child("bind", kNsBind) != nullptr, found);
    }
}

// A list of the caller's own, in no XMPP namespace: a listed element is read
// whole (its content as received only when asked), any other is handed back
// by its name alone, and its children come next.
TEST(XmlReaderWanted, ListedElementsAreReadWholeAndOthersGiveTheirNameAlone) {
    // An entry is a namespace, a local name and a flag that asks for the content as received. note
    // leaves the flag out, so its raw stays empty below although it has content. The empty
    // namespace stands for none, which note gets through xmlns=''.
    const WantedElement wanted[] = {{"urn:a", "item", true}, {"", "note"}};
    // nextStartTag consumes the feed tag, so the list needs no entry for it. other is not listed,
    // so the reader goes on into it and still finds the listed note there; item under urn:b and
    // Item differ from the entry by namespace and by case.
    ScriptedReader src({"<feed xmlns='urn:a'><item n='1'>x<b/>y</item><other k='v'><note xmlns='' m='2'>n<c/></note>"
                        "<item xmlns='urn:b'/></other><Item/><item/></feed>"},
                       ScriptedReader::After::Forbidden);
    XmlReader& reader = src.reader;
    ASSERT_TRUE(reader.nextStartTag());
    std::vector<std::string> got;
    // Six start tags come back, and the seventh call meets the end of feed. b and c are not among
    // them, because they belong to elements that are read whole.
    for (int i = 0; i < 7; ++i) {
        auto next = reader.nextElement(wanted);
        if (!next) {
            got.push_back("error: " + next.error().text);
        } else if (const auto* other = std::get_if<UnwantedElement>(&*next)) {
            got.push_back("unwanted " + other->name.ns + " " + other->name.local);
        } else {
            const XmlNode& e = std::get<XmlNode>(*next);
            // Namespace declarations are not counted as attributes: note carries xmlns='' and
            // m='2' and shows attrs=1. The text joins the characters around a child, so x and y
            // with b between them become xy.
            got.push_back(e.name.ns + " " + e.name.local + " attrs=" + std::to_string(e.attrs.size()) + " text=[" +
                          e.text + "] raw=[" + e.raw + "] children=" + std::to_string(e.children.size()));
        }
    }
    // The parentheses around the vector keep the preprocessor from splitting the braced list at
    // its commas into extra macro arguments.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "urn:a item attrs=1 text=[xy] raw=[x<b/>y] children=1",
                       "unwanted urn:a other",
                       " note attrs=1 text=[n] raw=[] children=1",
                       "unwanted urn:b item",
                       "unwanted urn:a Item",
                       "urn:a item attrs=0 text=[] raw=[] children=0",
                       "error: EOF",
                   }));
}

}  // namespace
