// The CONNECT tunnel: the request bytes and the judgement of the reply.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "test_connection_util.h"
#include "xmpp/proxy.h"
#include "xmpp/tcp.h"
#include "xmpp/connection.h"

namespace nw::xmpp {
namespace {

struct ReplyCase {
    std::string head;
    std::string error;  // empty: the tunnel opens
};

TEST(ProxyReply, Judgement) {
    const ReplyCase cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
        {"HTTP/1.0 200 OK\r\n\r\n", ""},
        {"HTTP/1.1 200\r\n\r\n", ""},
        {"HTTP/1.1 200 whatever you like\r\nProxy-Agent: x\r\nVia: y\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\n\n", ""},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "Forbidden"},
        {"HTTP/1.1 204 No Content\r\n\r\n", "No Content"},
        {"HTTP/1.1 201 Created\r\n\r\n", "Created"},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         "Proxy Authentication Required"},
        {"HTTP/1.1 403  two blanks\r\n\r\n", " two blanks"},
        {"HTTP/1.1 502\r\n\r\n", "proxy refused the tunnel with status 502"},
        {"HTTP/1.1 502 \r\n\r\n", "proxy refused the tunnel with status 502"},
        {"", "unexpected EOF"},
        {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
        {"HTTP/1.1 200 OK\r\nVia: x\r\n", "unexpected EOF"},
        {"HTTP/1.1 200 OK", "unexpected EOF"},
        {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
        {"garbage\r\n", "malformed HTTP response \"garbage\""},
        {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
        {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
        {"HTTP/1.1 abc OK\r\n\r\n", "malformed HTTP status code \"abc\""},
        {"HTTP/1.1 \r\n\r\n", "malformed HTTP status code \"\""},
        {"HTTX/1.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTX/1.1\""},
        {"HTTP/11 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/11\""},
        {"ICY 200 OK\r\n\r\n", "malformed HTTP version \"ICY\""},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto stream = std::make_unique<nwtest::ScriptedStream>();
        stream->chunks = {c.head};
        Connection conn(std::move(stream));
        auto r = proxyTunnel(conn, "h:5222");
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.errorText();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.errorText(), c.error);
        }
    }
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = std::make_unique<nwtest::ScriptedStream>();
        stream = s.get();
        conn = std::make_unique<Connection>(std::move(s));
    }
    nwtest::ScriptedStream* stream = nullptr;
    std::unique_ptr<Connection> conn;
};

TEST_F(TunnelTest, RequestNamesTheServerTwice) {
    stream->chunks = {"HTTP/1.1 200 OK\r\n\r\n"};
    ASSERT_TRUE(proxyTunnel(*conn, "h:5222").ok());
    EXPECT_EQ(stream->written, "CONNECT h:5222 HTTP/1.1\r\nHost: h:5222\r\n\r\n");
}

TEST_F(TunnelTest, BytesAfterTheHeadInTheSameReadAreDroppedLaterReadsKept) {
    stream->chunks = {"HTTP/1.1 200 OK\r\n\r\nextra", "<later/>"};
    ASSERT_TRUE(proxyTunnel(*conn, "h:5222").ok());
    char buf[64];
    auto r = conn->read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(buf, *r), "<later/>");
}

TEST_F(TunnelTest, ReplyArrivingByteByByte) {
    std::string head = "HTTP/1.1 403 Forbidden\r\nVia: 1.1 p\r\n\r\n";
    for (char c : head) stream->chunks.emplace_back(1, c);
    auto r = proxyTunnel(*conn, "h:5222");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "Forbidden");
}

TEST_F(TunnelTest, MalformedStatusLineJudgedBeforeTheHeadEnds) {
    // The connection stays open after the bad line; no waiting for more.
    stream->chunks = {"SSH-2.0-OpenSSH\r\n", "more", "and more"};
    auto r = proxyTunnel(*conn, "h:5222");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "malformed HTTP response \"SSH-2.0-OpenSSH\"");
    EXPECT_EQ(stream->reads, 1);
}

TEST_F(TunnelTest, ManyHeaderLinesBeyondTheBufferAreFine) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 400; ++i) head += "X-Filler-" + std::to_string(i) + ": some value here\r\n";
    head += "\r\n";
    ASSERT_GT(head.size(), 4096u);  // the reply buffer
    for (size_t i = 0; i < head.size(); i += 1000) stream->chunks.push_back(head.substr(i, 1000));
    EXPECT_TRUE(proxyTunnel(*conn, "h:5222").ok());
}

TEST_F(TunnelTest, LineLongerThanTheBufferIsAnError) {
    stream->chunks = {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n"};
    auto r = proxyTunnel(*conn, "h:5222");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "malformed HTTP response: a line of the proxy reply is longer than 4096 bytes");
}

TEST_F(TunnelTest, ReadErrorPassesThrough) {
    stream->failReads = true;
    auto r = proxyTunnel(*conn, "h:5222");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "read: connection reset");
}

TEST(TunnelTimeout, SilentProxyEndsAtTheDeadline) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    Connection conn(std::make_unique<TcpStream>(sv[0], "proxy"));
    auto start = Clock::now();
    conn.setDeadline(start + std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    auto r = proxyTunnel(conn, "h:5222");
    auto took = Clock::now() - start;
    ::close(sv[1]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "timed out after 300 milliseconds waiting for the proxy reply");
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace nw::xmpp
