// Which IQ payloads count as pings, and what a failed ping answer does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support.h"
#include "xmpp/stanzas.h"
#include "xmpp/stream_reader.h"

namespace nw::xmpp {

using namespace nw::transport;
using namespace nw::xml;
namespace {

// The comparison is on text, not on parsed XML: once outer white space is off, the payload has to
// be one of two spellings, which differ only in the kind of quote. A space before `/>` means the
// same in XML, yet it is refused here.
TEST(Ping, ExactSpellingsAnsweredOthersNot) {
    struct Case {
        const char* payload;
        bool ping;
    };
    const Case cases[] = {
        {"<ping xmlns='urn:xmpp:ping'/>", true},
        {"<ping xmlns=\"urn:xmpp:ping\"/>", true},
        {"\n  <ping xmlns='urn:xmpp:ping'/>\r\n\t", true},
        {"\xc2\xa0<ping xmlns='urn:xmpp:ping'/>\xe3\x80\x80", true},  // Unicode white space
        {"<ping xmlns='urn:xmpp:ping\"/>", false},                    // mixed quotes
        {"<ping xmlns='urn:xmpp:ping' />", false},
        {"<ping xmlns='urn:xmpp:ping'></ping>", false},
        {"<p:ping xmlns:p='urn:xmpp:ping'/>", false},
        {"<ping xmlns='urn:xmpp:ping' id='1'/>", false},
        {"<PING xmlns='urn:xmpp:ping'/>", false},
        {"<ping xmlns='urn:xmpp:ping'/><ping xmlns='urn:xmpp:ping'/>", false},
        {"\xe2\x80\x8b<ping xmlns='urn:xmpp:ping'/>", false},  // zero-width space is not white space
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPing(c.payload), c.ping) << c.payload;
}

TEST(Receive, FailedPingAnswerIsReturnedAndReadingGoesOn) {
    XmppSession s;
    auto stream = std::make_unique<nwtest::ScriptedStream>();
    // The stream header and three stanzas arrive in a single chunk, so what follows the ping is
    // already there when its answer fails.
    stream->chunks = {"<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"
                      "<iq type='get' id='a' from='s'><ping xmlns='urn:xmpp:ping'/></iq>"
                      "<iq type='get' id='b'><query/></iq><presence from='x'/>"};
    // Set before the move below, which leaves `stream` empty.
    stream->failWrites = "write: broken pipe";
    s.connection = std::make_unique<Connection>(std::move(stream));
    // The reader is made on `*s.connection`, so the connection has to be in place first.
    s.reader = nw::xmpp::streamReader(*s.connection, nullptr);
    // Takes the opening `stream:stream` tag, so that the first receiveNext starts at the ping.
    ASSERT_TRUE(s.reader->nextStartTag().has_value());

    // The ping is used up by this call, which returns the error of writing its answer in place of
    // a stanza.
    auto first = receiveNext(s);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text, "write: broken pipe");

    auto second = receiveNext(s);  // not a ping: no answer attempted
    ASSERT_TRUE(second.has_value()) << second.error().text;
    ASSERT_TRUE(std::holds_alternative<IncomingIq>(*second));
    EXPECT_EQ(std::get<IncomingIq>(*second).payload, "<query/>");

    auto third = receiveNext(s);
    ASSERT_TRUE(third.has_value()) << third.error().text;
    EXPECT_TRUE(std::holds_alternative<IncomingPresence>(*third));

    // The stream still refuses writes: reading two more stanzas has not cleared the failure, and a
    // chat message fails too.
    EXPECT_FALSE(sendChat(s, {"a", "chat", "b"}, "0123456789abcdef").has_value());
}

}  // namespace
}  // namespace nw::xmpp
