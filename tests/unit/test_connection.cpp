// The connection layer against real loopback peers: TCP connect, TLS (also
// inside TLS), time limits, closing, and concurrent writers with one reader.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "transport/address.h"
#include "transport/tcp.h"
#include "transport/tls.h"
#include "xmpp/opening.h"

namespace nw::transport {

using namespace nw::xml;
namespace {

using namespace std::chrono_literals;
using nwtest::OneShotServer;
using nwtest::TestPki;


// TCP to "host:port", as the opening connects to an address.
Result<std::unique_ptr<ByteStream>> connectAddress(const std::string& address, std::chrono::milliseconds limit = 10s) {
    // An address without a port fails here, before a connection is tried. That is how "localhost"
    // alone gives the error that it has no port.
    NW_TRY_ASSIGN(const HostPort to, splitHostPort(address));
    return connectTcp(to, Deadline::in(limit));
}

// A failure is recorded but does not stop the test, since ADD_FAILURE goes on, so a caller must
// check for null before using the result. The limit counts twice: once for connecting, then afresh
// for the new connection from the moment it exists.
std::unique_ptr<Connection> connectTo(const std::string& address, std::chrono::milliseconds limit = 10s) {
    auto s = connectAddress(address, limit);
    if (!s) {
        ADD_FAILURE() << s.error().text;
        return nullptr;
    }
    auto c = std::make_unique<Connection>(std::move(s.value()));
    c->setDeadline(Deadline::in(limit));
    return c;
}

// Does a single read, so it suits short messages that arrive in one piece. A failed read comes
// back as text starting with "error: ", and the end of the input comes back as an empty string.
std::string readSome(Connection& c) {
    char buf[256];
    auto r = c.read(buf, sizeof buf);
    if (!r) return "error: " + r.error().text;
    return std::string(buf, *r);
}


TEST(ConnectTcp, Errors) {
    int port = nwtest::closedPort();
    auto refused = connectAddress("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");

    auto noPort = connectAddress("localhost");
    ASSERT_FALSE(noPort.has_value());
    EXPECT_EQ(noPort.error().text, "address \"localhost\" has no port");

    // The top-level name "invalid" is reserved and never resolves. The words after the prefix come
    // from the system's resolver and may differ, so the check below compares just the start: rfind
    // from position 0 gives 0 when the text begins with the prefix.
    auto unknown = connectAddress("nosuch.invalid:5222");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text.rfind("resolve nosuch.invalid: ", 0), 0u) << unknown.error().text;
}

TEST(ConnectTcp, PlainRoundTripWithNoDelay) {
    // The handler echoes one message and returns. The last read of this test counts on the
    // connection ending then.
    OneShotServer server([](int fd) {
        char buf[16];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) ::send(fd, buf, static_cast<size_t>(n), 0);
    });
    auto s = connectAddress("localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(s.has_value()) << s.error().text;
    // The pointer is taken while s still holds the stream, because s is moved into the Connection
    // further down. The cast gives null if the stream is of another type.
    auto* tcp = dynamic_cast<TcpStream*>(s->get());
    ASSERT_NE(tcp, nullptr);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(tcp->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);
    Connection c(std::move(s.value()));
    EXPECT_FALSE(c.isTls());
    ASSERT_TRUE(c.write("hello").has_value());
    EXPECT_EQ(readSome(c), "hello");
    char buf[8];
    // An orderly end by the peer is a successful read of 0 bytes, not an error, so both the result
    // and the count are checked.
    auto eof = c.read(buf, sizeof buf);
    ASSERT_TRUE(eof.has_value());
    EXPECT_EQ(*eof, 0u);
}

TEST(ConnectionTimeout, ReadWaitsUntilTheDeadline) {
    OneShotServer server([](int fd) { nwtest::drain(fd); });
    auto c = connectTo(server.address());
    ASSERT_TRUE(c);
    // Replaces the 10 second deadline that connectTo set, so that the wait is short and its length
    // known.
    c->setDeadline(Deadline::in(1s));
    auto start = Clock::now();
    char buf[8];
    // The read itself does not know what it was waiting for; worded() gets that phrase and puts it
    // into the timeout text along with the limit.
    auto r = c->deadline().worded(c->read(buf, sizeof buf), "the stream features");
    auto took = Clock::now() - start;
    // The lower bound allows 10 milliseconds for timer rounding. It shows that the read really
    // waited and did not fail early.
    EXPECT_GE(took, 990ms);
    EXPECT_LT(took, 3s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "timed out after 1 second waiting for the stream features");
    c->close().has_value();
}

// TLS server: does the handshake with `cert`, then runs `then` on the SSL.
std::function<void(int)> tlsServer(const std::string& cert, const std::string& key,
                                   std::function<void(SSL*)> then, std::string* received = nullptr) {
    // Copies the strings, the callback and the pointer, so the handler can run after tlsServer has
    // returned. What `received` points to, and whatever `then` holds by reference, must still
    // outlive the server's run.
    return [=](int fd) {
        SSL_CTX* ctx = nwtest::serverContext(cert, key);
        SSL* ssl = SSL_new(ctx);
        // The socket is attached without being owned: SSL_free below leaves fd open, and closing
        // it is up to whoever called the handler.
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            then(ssl);
        } else if (received) {
            // The handshake failed: whatever came next is all the client sent.
            char buf[512];
            int n;
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) received->append(buf, static_cast<size_t>(n));
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    };
}

void echoOnce(SSL* ssl) {
    char buf[256];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) SSL_write(ssl, buf, n);
}

TEST(Tls, HandshakeByNameOrAddressSniOnlyForNames) {
    const auto& pki = TestPki::get();
    for (std::string name : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        // The start value tells a handler that never ran ("unset") from a client that sent no
        // server name (empty).
        std::string sni = "unset";
        OneShotServer server(tlsServer(pki.certFile, pki.keyFile, [&](SSL* ssl) {
            // Gives null when the client sent no name. That must become an empty string, because
            // building a std::string from null is undefined.
            const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            sni = n ? n : "";
            echoOnce(ssl);
        }));
        auto c = connectTo(server.address());
        ASSERT_TRUE(c);
        auto r = c->startTls(name);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_TRUE(c->isTls());
        ASSERT_TRUE(c->write("<presence/>").has_value());
        EXPECT_EQ(readSome(*c), "<presence/>");
        // The handler writes sni while the server runs, so the server is stopped before the value
        // is compared.
        server.stop();
        EXPECT_EQ(sni, name == "localhost" ? "localhost" : "");
    }
}

// A TLS start that fails closes the connection, and no application data goes out.
TEST(Tls, StartFailures) {
    const auto& pki = TestPki::get();
    enum Peer { Trusted, Untrusted, Silent, PlainText };
    const struct {
        const char* what;
        Peer peer;
        std::string name;
        std::string error;  // exact, or the start of it when it ends in "..."
        // Only the silent server has to run into its limit, so that case shortens it to 400
        // milliseconds and the others keep plenty of time.
        std::chrono::milliseconds limit = 10s;
    } cases[] = {
        {"certificate for another name", Trusted, "other.example", "tls: certificate verify failed: hostname mismatch"},
        {"certificate for another address", Trusted, "127.0.0.2", "tls: certificate verify failed: IP address mismatch"},
        {"untrusted certificate", Untrusted, "localhost", "tls: certificate verify failed: self-signed certificate"},
        {"no name, refused before any byte", Silent, "", "tls: a server name is needed to verify the server's certificate"},
        {"silent server", Silent, "localhost", "timed out after 400 milliseconds waiting for the TLS handshake", 400ms},
        {"a server that speaks XMPP in the clear", PlainText, "localhost", "tls: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string received;
        std::function<void(int)> peer;
        switch (c.peer) {
            case Trusted:
            case Untrusted:
                // The callback is empty because the handshake should fail. In that event tlsServer
                // puts any later application data into `received`.
                peer = tlsServer(c.peer == Trusted ? pki.certFile : pki.untrustedCert,
                                 c.peer == Trusted ? pki.keyFile : pki.untrustedKey, [](SSL*) {}, &received);
                break;
            case Silent: peer = [&](int fd) { received = nwtest::drain(fd); }; break;
            case PlainText:
                // Sends 36 bytes, the exact length of the text, where the client expects a TLS
                // record. Draining afterwards keeps the socket open, so the client fails on these
                // bytes and not on a lost connection.
                peer = [](int fd) {
                    ::send(fd, "<?xml version='1.0'?><stream:stream>", 36, 0);
                    nwtest::drain(fd);
                };
                break;
        }
        OneShotServer server(peer);
        auto conn = connectTo(server.address());
        ASSERT_TRUE(conn);
        // Set after connecting, so the limit covers the handshake alone.
        conn->setDeadline(Deadline::in(c.limit));
        auto r = conn->startTls(c.name);
        ASSERT_FALSE(r.has_value());
        // A trailing "..." asks for a prefix match. For example "tls: ..." has 8 characters, and
        // cutting off the last 3 leaves "tls: " to be found at position 0.
        if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
            EXPECT_EQ(r.error().text.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << r.error().text;
        } else {
            EXPECT_EQ(r.error().text, c.error);
        }
        EXPECT_FALSE(conn->isTls());
        // After a failed start the stream header must be refused. If it were accepted, it could go
        // out unencrypted or to a peer that was not verified.
        EXPECT_FALSE(conn->write("<stream:stream>").has_value());
        // The client's side goes first, because the peers read until their input ends. Stopping
        // the server next makes sure that `received` is complete before it is checked.
        conn.reset();
        server.stop();
        // What the peer got: no application data after a refused certificate,
        // nothing at all without a name (a silent peer got the client hello).
        if (c.peer == Trusted || c.peer == Untrusted || c.name.empty()) {
            EXPECT_EQ(received, "");
        }
    }
}

TEST(Tls, TlsInsideTls) {
    const auto& pki = TestPki::get();
    std::string inner = "unset";
    OneShotServer server(tlsServer(pki.certFile, pki.keyFile, [&](SSL* outer) {
        SSL_CTX* ctx = nwtest::serverContext(pki.certFile, pki.keyFile);
        SSL* ssl = SSL_new(ctx);
        // This filter BIO carries the inner session's bytes as application data of the outer one,
        // so the inner handshake runs inside the outer records.
        BIO* via = BIO_new(BIO_f_ssl());
        // BIO_NOCLOSE leaves the outer session to tlsServer, which frees it after this callback.
        // With BIO_CLOSE it would be freed twice.
        BIO_set_ssl(via, outer, BIO_NOCLOSE);
        // The inner session takes over the BIO. Given as both reader and writer it counts as one
        // reference, so SSL_free(ssl) releases it once.
        SSL_set_bio(ssl, via, via);
        if (SSL_accept(ssl) == 1) {
            char buf[64];
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) inner.assign(buf, static_cast<size_t>(n));
            SSL_write(ssl, "inner ok", 8);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }));
    auto c = connectTo(server.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->startTls("localhost").has_value());
    // The second call does its handshake through the first layer instead of replacing it, and from
    // then on writes pass through both.
    auto second = c->startTls("localhost");
    ASSERT_TRUE(second.has_value()) << second.error().text;
    ASSERT_TRUE(c->write("through two layers").has_value());
    EXPECT_EQ(readSome(*c), "inner ok");
    server.stop();
    EXPECT_EQ(inner, "through two layers");
}

TEST(Tls, CloseSendsTheCloseAlert) {
    const auto& pki = TestPki::get();
    int lastError = -1;
    OneShotServer server(tlsServer(pki.certFile, pki.keyFile, [&](SSL* ssl) {
        char buf[64];
        int n = SSL_read(ssl, buf, sizeof buf);
        // SSL_get_error needs the result of the call just made on this session, so it is asked at
        // once, with no other TLS call in between.
        lastError = SSL_get_error(ssl, n);
    }));
    auto c = connectTo(server.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->startTls("localhost").has_value());
    EXPECT_TRUE(c->close().has_value());
    server.stop();
    // This code means that the peer's close alert arrived. A TCP connection that ended without the
    // alert would give a different error.
    EXPECT_EQ(lastError, SSL_ERROR_ZERO_RETURN);
}

// --- concurrent writers and one reader ----------------------------------

constexpr int kWriters = 2;
// With two writers this makes 600 stanzas, the total that the collector waits for and that the
// last ack must carry.
constexpr int kStanzasEach = 300;

// The text depends on nothing but the writer and the index, so the server can rebuild what it
// expects. For writer 1 and i = 13, 13 * 7919 = 102947 leaves 2947 bytes of 'o'; i = 0 gives an
// empty body.
std::string stanza(int writer, int i) {
    // Sizes from a few bytes to several TLS records, so writes are partial.
    std::string body(static_cast<size_t>((i * 7919) % 100000), static_cast<char>('a' + (i + writer) % 26));
    // The collector relies on this layout: the 14 characters up to and including the 'w' put the
    // writer's digit at index 14, which works for single-digit writers.
    return "<message id='w" + std::to_string(writer) + "-" + std::to_string(i) + "'>" + body + "</message>";
}

// Server side: reads stanzas, checks each is whole and in its writer's order,
// answers each with an ack so the client's reader has data all the while.
struct Collector {
    // Empty means that all is well so far. A text set here also ends the loop in run().
    std::string failure;
    int whole = 0;

    // Read returns a byte count, with 0 or less for the end or an error, and Write returns whether
    // everything was sent. This lets one check serve both a plain socket and a TLS session.
    template <class Read, class Write>
    void run(Read read, Write write) {
        std::string pending;
        int next[kWriters] = {};
        char buf[16384];
        while (whole < kWriters * kStanzasEach && failure.empty()) {
            int n = read(buf, sizeof buf);
            if (n <= 0) {
                failure = "input ended after " + std::to_string(whole) + " stanzas";
                return;
            }
            pending.append(buf, static_cast<size_t>(n));
            // One read can bring several stanzas or stop in the middle of one, so every complete
            // stanza is taken out and the rest waits in `pending` for more bytes.
            for (;;) {
                auto end = pending.find("</message>");
                if (end == std::string::npos) break;
                // The closing tag has 10 characters. Bodies are made of the letters a to z, so the
                // first closing tag found is the real end of a stanza.
                std::string one = pending.substr(0, end + 10);
                pending.erase(0, end + 10);
                // The size check keeps index 14 in range. A character that is no valid writer
                // digit gives a number that the next test rejects before it is used as an index.
                int w = one.size() > 15 ? one[14] - '0' : -1;
                // Comparing the whole text catches both bytes of two writers mixed together and a
                // stanza that is lost, repeated or out of its writer's order. The order between
                // different writers is left free.
                if (w < 0 || w >= kWriters || one != stanza(w, next[w])) {
                    failure = "stanza " + std::to_string(whole) + " broken: " + one.substr(0, 60);
                    return;
                }
                ++next[w];
                ++whole;
                std::string ack = "<ack n='" + std::to_string(whole) + "'/>";
                if (!write(ack.data(), static_cast<int>(ack.size()))) {
                    failure = "ack write failed";
                    return;
                }
            }
        }
        // All expected stanzas have been taken out by now, so anything left over was sent in
        // excess.
        if (!pending.empty()) failure = "trailing bytes: " + pending.substr(0, 60);
        write("<done/>", 7);
    }
};

void runConcurrent(bool tls) {
    const auto& pki = TestPki::get();
    Collector collector;
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE,
    // which would by default end the whole test program.
    auto plainHandler = [&](int fd) {
        collector.run([&](char* b, int n) { return static_cast<int>(::recv(fd, b, static_cast<size_t>(n), 0)); },
                      [&](const char* b, int n) { return ::send(fd, b, static_cast<size_t>(n), MSG_NOSIGNAL) == n; });
    };
    auto tlsHandler = tlsServer(pki.certFile, pki.keyFile, [&](SSL* ssl) {
        collector.run([&](char* b, int n) { return SSL_read(ssl, b, n); },
                      [&](const char* b, int n) { return SSL_write(ssl, b, n) == n; });
    });
    OneShotServer server(tls ? std::function<void(int)>(tlsHandler) : std::function<void(int)>(plainHandler));

    auto s = connectAddress(server.address());
    ASSERT_TRUE(s.has_value()) << s.error().text;
    // A small send buffer makes writes partial and writers wait for
    // writability mid-stanza.
    int small = tls ? 16384 : 65536;
    setsockopt(dynamic_cast<TcpStream&>(**s).fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Connection conn(std::move(s.value()));
    // One deadline covers the handshake and all reads and writes of the run, so a deadlock shows
    // up as a timeout error.
    conn.setDeadline(Deadline::in(60s));
    if (tls) {
        // Checked before any thread starts: a fatal assertion returns from the function, and
        // destroying a thread that was not joined would end the program.
        ASSERT_TRUE(conn.startTls("localhost").has_value());
    }

    std::string received;
    std::string readError;
    std::thread reader([&] {
        char buf[1024];
        // Searches everything received so far, since the end mark may be split between two reads.
        while (received.find("<done/>") == std::string::npos) {
            auto r = conn.read(buf, sizeof buf);
            if (!r) {
                readError = r.error().text;
                return;
            }
            // An early end sets no error here, but the final check then fails because the end mark
            // is missing.
            if (*r == 0) return;
            received.append(buf, *r);
        }
    });
    // Sized before the threads start and with one slot for each writer, so the writers need no
    // lock.
    std::vector<std::string> writeErrors(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while the thread runs.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kStanzasEach; ++i) {
                std::string one = stanza(w, i);
                // Each stanza is one write call, which is the unit that the connection must keep
                // whole against the other writer.
                auto r = conn.write(one);
                if (!r) {
                    writeErrors[static_cast<size_t>(w)] = r.error().text;
                    return;
                }
            }
        });
    }
    // Everything the threads and the handler share is read only after these joins and the stop.
    for (auto& t : writers) t.join();
    reader.join();
    server.stop();

    for (const auto& e : writeErrors) EXPECT_EQ(e, "");
    EXPECT_EQ(readError, "");
    EXPECT_EQ(collector.failure, "");
    EXPECT_EQ(collector.whole, kWriters * kStanzasEach);
    // The final ack must be followed directly by the end mark, which shows that the acks arrived
    // complete up to number 600.
    EXPECT_NE(received.find("<ack n='" + std::to_string(kWriters * kStanzasEach) + "'/><done/>"), std::string::npos);
}

// A close by one task ends a read that another task is waiting in, at once
// rather than at the deadline, and the two never touch what the other holds.
TEST(ConcurrencyConnection, CloseEndsAReadWaitingInAnotherTask) {
    const auto& pki = TestPki::get();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain TCP");
        // The server keeps its side open until the read has ended: only the
        // close can end it.
        std::promise<void> readEnded;
        std::shared_future<void> ended = readEnded.get_future().share();
        // Holds its own copy of the future. The 120 second cap lets the handler finish even if the
        // test gives up before it sets the promise.
        auto holdOpen = [ended] { ended.wait_for(120s); };
        OneShotServer server(tls ? tlsServer(pki.certFile, pki.keyFile, [holdOpen](SSL*) { holdOpen(); })
                                 : std::function<void(int)>([holdOpen](int) { holdOpen(); }));
        auto c = connectTo(server.address(), 30s);
        ASSERT_TRUE(c);
        if (tls) {
            auto started = c->startTls("localhost");
            ASSERT_TRUE(started.has_value()) << started.error().text;
        }
        // Starts as a successful read of one byte, which the check below rejects, so a reader that
        // never stored its result cannot pass.
        Result<size_t> got = size_t{1};
        std::atomic<bool> reading{false};
        std::thread reader([&] {
            char buf[64];
            // Set just before the read, so the close may come slightly earlier than the read or
            // during it. The checks accept both.
            reading = true;
            got = c->read(buf, sizeof buf);
        });
        while (!reading) std::this_thread::yield();
        auto closed = c->close();
        // The join makes `got` ready to look at. Only then is the server released, so its own
        // closing cannot be what ended the read.
        reader.join();
        readEnded.set_value();
        EXPECT_TRUE(closed.has_value()) << closed.error().text;
        // Whether the close came before the read or while it waited, the
        // read ended without data, and not by running out of time.
        EXPECT_FALSE(got.has_value() && *got > 0);
        if (!got.has_value()) {
            EXPECT_FALSE(got.error().timedOut()) << got.error().text;
        }
        server.stop();
    }
}

// A write that the peer never takes: more than any socket buffer holds.
const std::string kFlood(16 << 20, 'x');

// A close by one task ends a write that another task is stuck in, and waits
// for nothing itself: not for the writer's turn, not for the socket.
TEST(ConcurrencyConnection, CloseEndsAWriteStuckInAnotherTask) {
    const auto& pki = TestPki::get();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain TCP");
        std::promise<void> writeEnded;
        std::shared_future<void> ended = writeEnded.get_future().share();
        auto holdOpen = [ended] { ended.wait_for(120s); };  // never reads
        OneShotServer server(tls ? tlsServer(pki.certFile, pki.keyFile, [holdOpen](SSL*) { holdOpen(); })
                                 : std::function<void(int)>([holdOpen](int) { holdOpen(); }));
        auto c = connectTo(server.address(), 60s);
        ASSERT_TRUE(c);
        if (tls) {
            auto started = c->startTls("localhost");
            ASSERT_TRUE(started.has_value()) << started.error().text;
        }
        // Carries the result through a future because waiting on that can have a time limit, which
        // joining a thread cannot.
        std::promise<Result<void>> wrote;
        auto written = wrote.get_future();
        std::thread writer([&] { wrote.set_value(c->write(kFlood)); });
        // Once the socket is full the writer waits; the close comes then.
        EXPECT_EQ(written.wait_for(500ms), std::future_status::timeout);
        const auto start = Clock::now();
        auto closed = c->close();
        // Far below the 60 second deadline, so a close that waited for the writer or the socket
        // would show here.
        EXPECT_LT(Clock::now() - start, 5s);
        ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
        writer.join();
        writeEnded.set_value();
        EXPECT_TRUE(closed.has_value()) << closed.error().text;
        const Result<void> r = written.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().timedOut()) << r.error().text;
        server.stop();
    }
}

// Behind a writer that is stuck, another write waits for its turn only until
// the deadline; once the deadline has passed nothing more is written at all,
// even where the socket would take it.
TEST(ConcurrencyConnection, AWriteWaitsForItsTurnNoLongerThanTheDeadline) {
    std::string received;
    // Two signals in opposite directions: drainNow lets the server start reading, and drained
    // tells the test that the socket has been emptied.
    std::promise<void> drainNow, drained;
    std::shared_future<void> go = drainNow.get_future().share();
    OneShotServer server([&, go](int fd) {
        go.wait_for(120s);  // nothing is read until the deadline has passed
        // Makes recv fail after 300 milliseconds without data, which ends a round of reading while
        // the connection stays open.
        timeval quiet{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
        char buf[65536];
        // The first round empties what the stuck write had left behind. The second keeps listening
        // for a further quiet spell, so bytes of the late write would be caught.
        for (int round = 0; round < 2; ++round) {
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<size_t>(n));
            if (round == 0) drained.set_value();
        }
    });
    auto c = connectTo(server.address(), 60s);
    ASSERT_TRUE(c);
    c->setDeadline(Deadline::in(2s));
    std::thread stuck([&] { (void)c->write(kFlood); });
    // Gives the other thread time to take its turn and fill the socket, so that the next write
    // really has to queue behind it.
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    // Can wait about 1.8 seconds, the rest of the shared 2 second deadline. The 10 second bound
    // below leaves room for a slow machine.
    const Result<void> answer = c->write("<iq type='result' to='' id='a'/>");
    EXPECT_LT(Clock::now() - start, 10s);
    stuck.join();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().timedOut());
    // The socket empties; a write now is refused before a byte is sent.
    drainNow.set_value();
    ASSERT_EQ(drained.get_future().wait_for(60s), std::future_status::ready);
    // The socket has room again, so the deadline that has passed is the one reason left to refuse
    // this write.
    const Result<void> late = c->write("<late/>");
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().timedOut());
    server.stop();
    (void)c->close();
    // The flood consists of 'x' alone, so finding this text would mean that at least part of the
    // queued write went out.
    EXPECT_EQ(received.find("<iq"), std::string::npos);
    EXPECT_EQ(received.find("<late/>"), std::string::npos);
}

TEST(ConcurrencyConnection, TwoWritersOneReaderOverTls) { runConcurrent(true); }
TEST(ConcurrencyConnection, TwoWritersOneReaderOverPlainTcp) { runConcurrent(false); }

}  // namespace
}  // namespace nw::transport
