// The CONNECT tunnel: the request bytes and the judgement of the reply.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "support.h"
#include "transport/proxy.h"
#include "transport/tcp.h"
#include "transport/connection.h"

namespace nw::transport {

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
            EXPECT_TRUE(r.has_value()) << r.error().text;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

// The reply as the proxy sends it, piece by piece: the verdict, how many reads
// it took, and what a later read of the tunnel gives.
TEST(Tunnel, RepliesAsTheyArrive) {
    std::deque<std::string> byteByByte;
    for (char c : std::string("HTTP/1.1 403 Forbidden\r\nVia: 1.1 p\r\n\r\n")) byteByByte.emplace_back(1, c);
    std::string manyLines = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 400; ++i) manyLines += "X-Filler-" + std::to_string(i) + ": some value here\r\n";
    manyLines += "\r\n";
    ASSERT_GT(manyLines.size(), 4096u);  // the reply buffer
    std::deque<std::string> manyLineChunks;
    for (size_t i = 0; i < manyLines.size(); i += 1000) manyLineChunks.push_back(manyLines.substr(i, 1000));

    const struct {
        const char* what;
        std::deque<std::string> chunks;
        std::string error;       // "" when the tunnel opens
        int reads = -1;          // how many reads the verdict took, when it matters
        std::string later = "";  // what the next read of the tunnel gives
        bool failReads = false;
    } cases[] = {
        {"bytes behind the head in the same read are dropped, later reads kept",
         {"HTTP/1.1 200 OK\r\n\r\nextra", "<later/>"}, "", 1, "<later/>"},
        {"a reply arriving byte by byte", byteByByte, "Forbidden"},
        // The connection stays open after the bad line: no waiting for more.
        {"malformed status line judged before the head ends", {"SSH-2.0-OpenSSH\r\n", "more", "and more"},
         "malformed HTTP response \"SSH-2.0-OpenSSH\"", 1},
        {"many header lines beyond the buffer", manyLineChunks, ""},
        {"a line longer than the buffer", {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n"},
         "malformed HTTP response: a line of the proxy reply is longer than 4096 bytes"},
        {"a read error passes through", {}, "read: connection reset", -1, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto owned = std::make_unique<nwtest::ScriptedStream>();
        auto* stream = owned.get();
        stream->chunks = c.chunks;
        stream->failReads = c.failReads;
        Connection conn(std::move(owned));
        auto r = proxyTunnel(conn, "h:5222");
        EXPECT_EQ(stream->written, "CONNECT h:5222 HTTP/1.1\r\nHost: h:5222\r\n\r\n");
        EXPECT_EQ(r ? "" : r.error().text, c.error);
        if (c.reads >= 0) {
            EXPECT_EQ(stream->reads, c.reads);
        }
        if (!c.later.empty()) {
            char buf[64];
            auto later = conn.read(buf, sizeof buf);
            ASSERT_TRUE(later.has_value());
            EXPECT_EQ(std::string(buf, *later), c.later);
        }
    }
}

TEST(TunnelTimeout, SilentProxyEndsAtTheDeadline) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    Connection conn(std::make_unique<TcpStream>(sv[0], "proxy"));
    auto start = Clock::now();
    conn.setDeadline(Deadline{start + std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    auto r = proxyTunnel(conn, "h:5222");
    auto took = Clock::now() - start;
    ::close(sv[1]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "timed out after 300 milliseconds waiting for the proxy reply");
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace nw::transport
