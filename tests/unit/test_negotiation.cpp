// negotiateStream over an in-memory stream: each text goes out in one write,
// and the session ends up with the bound address and the domain.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "xmpp/negotiation.h"

namespace nw::xmpp {
namespace {

// A server that answers the client's n-th write with replies[n] (if any) and
// has nothing more to say after its last reply.
class ScriptedStream : public ByteStream {
public:
    ScriptedStream(std::vector<std::string> replies, bool tls, std::vector<std::string>* writes)
        : replies_(std::move(replies)), tls_(tls), writes_(writes) {}

    IoResult tryRead(char* buf, size_t len) override {
        if (readable_.empty()) return {IoResult::WouldBlock, 0, {}};
        size_t n = std::min(len, readable_.size());
        std::memcpy(buf, readable_.data(), n);
        readable_.erase(0, n);
        return {IoResult::Ok, n, {}};
    }
    IoResult tryWrite(const char* buf, size_t len) override {
        writes_->emplace_back(buf, len);
        if (writes_->size() <= replies_.size()) readable_ += replies_[writes_->size() - 1];
        return {IoResult::Ok, len, {}};
    }
    Result<void> waitReadable(Clock::time_point) override {
        if (readable_.empty()) return makeError("scripted server has nothing more to say");
        return {};
    }
    Result<void> waitWritable(Clock::time_point) override { return {}; }
    Result<void> close() override { return {}; }
    bool isTls() const override { return tls_; }

private:
    std::vector<std::string> replies_;
    bool tls_;
    std::vector<std::string>* writes_;
    std::string readable_;
};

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

Run negotiate(std::vector<std::string> replies, SessionOptions options, bool tls = true) {
    Run run;
    run.session.connection =
        std::make_unique<Connection>(std::make_unique<ScriptedStream>(std::move(replies), tls, &run.writes));
    run.result = negotiateStream(run.session, options, nullptr);
    return run;
}

// The bind id is random: take it from what the client wrote.
std::string bindId(const std::string& bindRequest) {
    auto a = bindRequest.find("id='") + 4;
    return bindRequest.substr(a, bindRequest.find('\'', a) - a);
}

TEST(Negotiate, PlainLoginWritesEachTextOnceAndStoresTheBinding) {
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
    ASSERT_TRUE(run.result.ok()) << run.result.errorText();
    EXPECT_EQ(run.session.boundJid, "juliet@example.com/r1");
    EXPECT_EQ(run.session.domain, "example.com");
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
        "<presence xml:lang='en'><show>dnd</show><status>&lt;busy&gt;</status></presence>",
    };
    EXPECT_EQ(run.writes, want);
}

TEST(Negotiate, BindReplyWithoutJidLeavesBoundJidEmpty) {
    SessionOptions o;  // anonymous
    auto run = negotiate(
        {kHeader + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>ANONYMOUS"
                   "</mechanism></mechanisms></stream:features>",
         "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", kHeader + "<stream:features/>",
         "<iq type='error'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"},
        o, /*tls=*/false);
    ASSERT_TRUE(run.result.ok()) << run.result.errorText();
    EXPECT_EQ(run.session.boundJid, "");
    EXPECT_EQ(run.session.domain, "");
    ASSERT_EQ(run.writes.size(), 5u);
    EXPECT_EQ(run.writes[1], "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='ANONYMOUS' />\n");
    EXPECT_EQ(run.writes[4], "<presence xml:lang='en'><show>xa</show><status></status></presence>");
}

}  // namespace
}  // namespace nw::xmpp
