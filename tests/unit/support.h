// What the unit tests share: temporary directories and files, a port nothing
// listens on, a throw-away PKI made with the openssl command, a one-shot
// loopback server, server-side TLS, and a scripted in-memory ByteStream.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "transport/connection.h"
#include "transport/tls.h"

namespace nwtest {

namespace fs = std::filesystem;

inline void runOrThrow(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A CA (trusted through SSL_CERT_FILE), a server certificate it issued for
// localhost and 127.0.0.1, and a self-signed certificate nobody trusts.
class TestPki {
public:
    static const TestPki& get() {
        // The process's TLS client context reads the trust store once, when
        // the first TLS start makes it: every test that starts TLS gets the
        // PKI first, so that the store is ours.
        static TestPki pki;
        setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
        return pki;
    }

    std::string dir, caFile, certFile, keyFile, untrustedCert, untrustedKey;

private:
    TestPki() {
        char tmpl[] = "/tmp/nw-pki-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        caFile = dir + "/ca.pem";
        certFile = dir + "/server.pem";
        keyFile = dir + "/server.key";
        untrustedCert = dir + "/untrusted.pem";
        untrustedKey = dir + "/untrusted.key";
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        runOrThrow("cd " + dir + " && openssl req -x509 " + ec +
                   " -keyout ca.key -out ca.pem -days 2 -subj /CN=nudgewire-test-ca");
        runOrThrow("cd " + dir + " && openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost");
        std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        runOrThrow("cd " + dir +
                   " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                   " -out server.pem -days 2 -extfile ext.cnf");
        runOrThrow("cd " + dir + " && openssl req -x509 " + ec +
                   " -keyout untrusted.key -out untrusted.pem -days 2 -subj /CN=localhost"
                   " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    }
    ~TestPki() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Listens on 127.0.0.1 (port chosen by the system), accepts one connection
// and runs `handler` on it in a thread. The destructor always stops it.
class OneShotServer {
public:
    explicit OneShotServer(std::function<void(int fd)> handler) {
        // The test servers write with plain send(): a client that already
        // left must give EPIPE, not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 4) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof sa;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this, handler = std::move(handler)] {
            // A client that already connected is served even when stop() came first.
            pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, 15000) <= 0 || !(p[0].revents & POLLIN)) return;
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            // Nothing in a test may block for ever.
            timeval tv{15, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            handler(fd);
            ::close(fd);
        });
    }
    ~OneShotServer() { stop(); }
    void stop() {
        if (thread_.joinable()) {
            (void)!::write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int* fd : {&listenFd_, &wake_[0], &wake_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listenFd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Server side of TLS with blocking OpenSSL calls.
inline SSL_CTX* serverContext(const std::string& cert, const std::string& key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("server certificate");
    return ctx;
}

// Reads everything until the peer closes (or a time-out), for servers that
// only watch what the client sends.
inline std::string drain(int fd) {
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return all;
        all.append(buf, static_cast<size_t>(n));
    }
}

// A ByteStream that plays scripted bytes and records what is written.
// - `chunks` are handed out one per read attempt, then the end of input, or,
//   with `failAtEnd` set, a read failure with that text;
// - or, with `replies`, the n-th write makes replies[n] readable, and when
//   nothing is left to read a wait fails ("the server has nothing more to say");
// - `failReads` and `failWrites` make every read or write fail.
class ScriptedStream : public nw::transport::ByteStream {
public:
    std::deque<std::string> chunks;
    std::vector<std::string> replies;
    std::vector<std::string> writes;  // each write as it came
    std::string written;              // all of them
    bool failReads = false;
    std::string failWrites;           // the text of the failure, if not empty
    std::string failAtEnd;
    bool tls = false;
    int reads = 0;       // that handed out bytes
    int readsAtEnd = 0;  // that found no chunk left

    nw::Result<nw::transport::Attempt> tryRead(char* buf, size_t len) override {
        if (failReads) return nw::makeError("read: connection reset");
        if (chunks.empty()) {
            ++readsAtEnd;
            if (!failAtEnd.empty()) return nw::makeError(failAtEnd);
            return replies.empty() ? nw::transport::kEndOfInput : nw::transport::kBlocked;
        }
        std::string& c = chunks.front();
        const size_t n = std::min(len, c.size());
        std::copy(c.begin(), c.begin() + static_cast<long>(n), buf);
        c.erase(0, n);
        if (c.empty()) chunks.pop_front();
        ++reads;
        return nw::transport::Attempt{n};
    }
    nw::Result<nw::transport::Attempt> tryWrite(const char* buf, size_t len) override {
        if (!failWrites.empty()) return nw::makeError(failWrites);
        writes.emplace_back(buf, len);
        written.append(buf, len);
        if (writes.size() <= replies.size()) chunks.push_back(replies[writes.size() - 1]);
        return nw::transport::Attempt{len};
    }
    nw::Result<void> waitReadable(nw::Clock::time_point) override {
        if (!replies.empty() && chunks.empty()) return nw::makeError("the server has nothing more to say");
        return {};
    }
    nw::Result<void> waitWritable(nw::Clock::time_point) override { return {}; }
    nw::Result<void> close() override { return {}; }
    bool isTls() const override { return tls; }
};

// A directory of its own, removed with everything in it at the end. Its path
// has no symbolic links in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "nw-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = fs::canonical(tmpl).string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The working directory changed for as long as this lives.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }

private:
    fs::path old_;
};

// A loopback port that nothing listens on: bound, then released.
inline int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

}  // namespace nwtest
