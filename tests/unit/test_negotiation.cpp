// negotiateStream over an in-memory stream: each text goes out in one write.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "xmpp/negotiation.h"

namespace nw::xmpp {

using namespace nw::transport;
using namespace nw::xml;
namespace {

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "version='1.0'>";

std::string clientHeader(const std::string& domain) {
    return "<?xml version='1.0'?>\n<stream:stream to='" + domain +
           "' xmlns='jabber:client'\n xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>\n";
}

struct Run {
    Result<void> result;
    XmppSession session;
    std::vector<std::string> writes;
};

// A server that answers the client's n-th write with replies[n] and has
// nothing more to say after its last reply.
Run negotiate(std::vector<std::string> replies, SessionOptions options, bool tls = true) {
    Run run;
    auto stream = std::make_unique<nwtest::ScriptedStream>();
    auto* server = stream.get();
    server->replies = std::move(replies);
    server->tls = tls;
    run.session.connection = std::make_unique<Connection>(std::move(stream));
    // The domain as the route takes it from the user name.
    const auto at = options.username.find('@');
    const StreamPlan plan{at == std::string::npos ? "" : options.username.substr(at + 1), false};
    run.result = negotiateStream(run.session, options, plan, nullptr, systemRandom);
    run.writes = server->writes;
    return run;
}

// The bind id is random: take it from what the client wrote.
std::string bindId(const std::string& bindRequest) {
    auto a = bindRequest.find("id='") + 4;
    return bindRequest.substr(a, bindRequest.find('\'', a) - a);
}

TEST(Negotiate, PlainLoginWithSessionWritesEachStepOnceWithOneBindId) {
    SessionOptions o;
    o.username = "juliet@example.com";
    o.password = "pw";
    o.session = true;
    o.status = "dnd";
    o.statusMessage = "<busy>";
    auto run = negotiate(
        {kHeader + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN"
                   "</mechanism></mechanisms></stream:features>",
         "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", kHeader + "<stream:features/>",
         "<iq type='result' id='x'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>juliet@example.com/r1"
         "</jid></bind></iq>"},
        o);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
    ASSERT_EQ(run.writes.size(), 6u);
    const std::string id = bindId(run.writes[3]);
    EXPECT_FALSE(id.empty());
    EXPECT_NE(id.front(), '0');
    const std::vector<std::string> want = {
        clientHeader("example.com"),
        "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGp1bGlldABwdw==</auth>\n",
        clientHeader("example.com"),
        "<iq type='set' id='" + id + "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'></bind></iq>\n",
        "<iq to='example.com' type='set' id='" + id +
            "'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
        "<presence xml:lang='en'><show>dnd</show><status>&lt;busy&gt;</status><priority>-1</priority></presence>",
    };
    EXPECT_EQ(run.writes, want);
}

TEST(Negotiate, AnonymousLoginAcceptsABindReplyOfTypeErrorWithoutJid) {
    SessionOptions o;  // anonymous
    auto run = negotiate(
        {kHeader + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>ANONYMOUS"
                   "</mechanism></mechanisms></stream:features>",
         "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", kHeader + "<stream:features/>",
         "<iq type='error'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"},
        o, /*tls=*/false);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
    ASSERT_EQ(run.writes.size(), 5u);
    EXPECT_EQ(run.writes[1], "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='ANONYMOUS' />\n");
    EXPECT_EQ(run.writes[4], "<presence xml:lang='en'><show>xa</show><status></status><priority>-1</priority></presence>");
}

}  // namespace
}  // namespace nw::xmpp
