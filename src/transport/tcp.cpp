#include "transport/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "util/text.h"
#include "util/thread.h"

namespace nw::transport {

namespace {


// Numeric form of a socket address: "127.0.0.1:5222" or "[::1]:5222".
std::string formatAddress(const sockaddr* sa, socklen_t len) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    // Built piece by piece: g++ 12 warns about a false overlap in "[" + host.
    std::string s = sa->sa_family == AF_INET6 ? "[" : "";
    s += host;
    s += sa->sa_family == AF_INET6 ? "]:" : ":";
    s += serv;
    return s;
}

// The outcome of one getaddrinfo call, shared with the thread that runs it so
// that the caller can stop waiting when its time is up and leave the thread to
// finish (and clean up) on its own.
struct Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int sysErr = 0;
    addrinfo* res = nullptr;
    ~Lookup() {
        if (res) freeaddrinfo(res);
    }
};

}  // namespace

Result<void> pollUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return makeError("poll: " + errnoText(errno));
        }
        // Errors and hang-ups count as ready: the next attempt reports them.
        if (rc > 0 && p.revents != 0) return {};
        if (timeout == 0 || Clock::now() >= deadline) return timedOut();
    }
}

TcpStream::TcpStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

TcpStream::~TcpStream() { ::close(fd_); }

Result<Attempt> TcpStream::tryRead(char* buf, size_t len) {
    if (closed_) return useOfClosed("read from " + peer_ + ": ");
    for (;;) {
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n > 0) {
            // Acknowledge at once rather than after the delayed-ACK timer: a
            // server that writes a reply in two pieces (stream header, then
            // features) with Nagle's algorithm on holds the second piece until
            // the first is acknowledged, which costs 40 ms per round trip.
            int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            return Attempt{static_cast<size_t>(n)};
        }
        if (n == 0) return kEndOfInput;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kBlocked;
        return makeError("read from " + peer_ + ": " + errnoText(errno));
    }
}

Result<Attempt> TcpStream::tryWrite(const char* buf, size_t len) {
    if (closed_) return useOfClosed("write to " + peer_ + ": ");
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
        ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
        if (n >= 0) return Attempt{static_cast<size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kBlocked;
        return makeError("write to " + peer_ + ": " + errnoText(errno));
    }
}

Result<void> TcpStream::waitFor(short events, Clock::time_point deadline) {
    if (closed_) return {};  // the attempt will report the closed connection
    return pollUntil(fd_, events, deadline);
}

Result<void> TcpStream::waitReadable(Clock::time_point deadline) { return waitFor(POLLIN, deadline); }
Result<void> TcpStream::waitWritable(Clock::time_point deadline) { return waitFor(POLLOUT, deadline); }

Result<void> TcpStream::close() {
    if (closed_.exchange(true)) return {};
    // A peer that already reset the connection leaves nothing to shut down.
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN)
        return makeError("close " + peer_ + ": " + errnoText(errno));
    return {};
}

std::string PeerLabel::of(const std::string& peer) const {
    std::string s = role;
    if (!s.empty()) s += ' ';
    s += peer;
    if (!origin.empty()) s += " (" + origin + ")";
    return s;
}

Result<std::unique_ptr<ByteStream>> connectTcp(const HostPort& to, const Deadline& deadline, const PeerLabel& label) {
    return connectTcp(to, deadline, deadline, label);
}

Result<std::unique_ptr<ByteStream>> connectTcp(const HostPort& to, const Deadline& share, const Deadline& deadline,
                                               const PeerLabel& label) {
    const std::string& host = to.host;
    const std::string& port = to.port;
    // The end of this attempt; only when it is the opening's own deadline is
    // running out of time a time-out of the whole opening.
    const Deadline end{std::min(share.when, deadline.when), deadline.limit};
    const bool last = end.when == deadline.when;
    const bool named = !label.place.empty();
    // An address connected to, as its errors name it.
    auto shown = [&](const std::string& peer) { return label.of(named ? label.place + " (" + peer + ")" : peer); };

    // The system resolver has no time limit of its own, so it runs on a helper
    // thread that can be left behind when the deadline passes.
    auto lookup = std::make_shared<Lookup>();
    NW_TRY(startDetached([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* res = nullptr;
        // An empty host means this machine, as it does for a listening address.
        int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        int sysErr = errno;
        std::lock_guard lock(lookup->m);
        lookup->rc = rc;
        lookup->sysErr = sysErr;
        lookup->res = res;
        lookup->done = true;
        lookup->cv.notify_all();
    }, "the name resolution"));

    addrinfo* addrs = nullptr;
    {
        std::unique_lock lock(lookup->m);
        if (end.unlimited()) {
            lookup->cv.wait(lock, [&] { return lookup->done; });
        } else if (!lookup->cv.wait_until(lock, end.when, [&] { return lookup->done; })) {
            if (!last) return Error{"resolve " + label.of(cutText(host)) + ": no answer", Error::Kind::TimedOut};
            return deadline.timeout(named ? "the name resolution of " + cutText(host) : "name resolution");
        }
        if (lookup->rc != 0) {
            std::string why = lookup->rc == EAI_SYSTEM ? errnoText(lookup->sysErr) : gai_strerror(lookup->rc);
            return makeError("resolve " + label.of(cutText(host.empty() ? to.address : host)) + ": " + why);
        }
        addrs = lookup->res;  // stays owned by `lookup`, which outlives this loop
    }

    size_t left = 0;
    for (addrinfo* ai = addrs; ai; ai = ai->ai_next) ++left;
    std::string firstError;
    for (addrinfo* ai = addrs; ai; ai = ai->ai_next, --left) {
        std::string peer = formatAddress(ai->ai_addr, ai->ai_addrlen);
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            if (firstError.empty()) firstError = "socket for " + shown(peer) + ": " + errnoText(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS || err == EINTR) {
                // Each address waits at most its share of the time left, so that
                // one that drops connection attempts (a broken route, a firewall)
                // cannot use up the time that the next one needs.
                const auto until = end.share(left, kMinConnectShare).when;
                auto waited = pollUntil(fd, POLLOUT, until);
                if (!waited) {
                    ::close(fd);
                    if (!waited.error().timedOut()) return waited.error();
                    if (until == deadline.when) {
                        // No time is left for another address.
                        if (!firstError.empty()) return makeError(firstError);
                        return deadline.timeout("the TCP connection to " + shown(peer));
                    }
                    if (firstError.empty()) firstError = "connect to " + shown(peer) + ": no answer";
                    if (until == end.when) break;  // this place's share is used up
                    continue;
                }
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err != 0) {
            ::close(fd);
            if (firstError.empty()) firstError = "connect to " + shown(peer) + ": " + errnoText(err);
            continue;
        }
        // Small writes (one stanza each) go out at once.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::unique_ptr<ByteStream>(std::make_unique<TcpStream>(fd, peer));
    }
    if (firstError.empty()) firstError = "resolve " + label.of(cutText(host)) + ": no addresses";
    return makeError(firstError);
}

}  // namespace nw::transport
