// Plain TCP: a non-blocking socket as a ByteStream, and the connect that
// resolves a host and port and tries every address in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "util/deadline.h"
#include "util/result.h"
#include "transport/bytestream.h"

namespace nw::transport {

class TcpStream final : public ByteStream {
public:
    // Takes ownership of a connected non-blocking socket; `peer` names it in errors.
    // close() shuts the socket down, which also ends a wait of another task
    // on it; the descriptor itself is closed with the stream, so that its
    // number is never taken by another file while a task may still use it.
    TcpStream(int fd, std::string peer);
    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    Result<Attempt> tryRead(char* buf, size_t len) override;
    Result<Attempt> tryWrite(const char* buf, size_t len) override;
    Result<void> waitReadable(Clock::time_point deadline) override;
    Result<void> waitWritable(Clock::time_point deadline) override;
    Result<void> close() override;
    bool isTls() const override { return false; }

    int fd() const { return fd_; }

private:
    Result<void> waitFor(short events, Clock::time_point deadline);

    const int fd_;
    const std::string peer_;
    std::atomic<bool> closed_{false};
};

// Waits for `fd` to show `events` until `deadline` (then a TimedOut error).
Result<void> pollUntil(int fd, short events, Clock::time_point deadline);

// The least time a connection attempt is given before the next address (or
// the next place to connect to) is tried.
inline constexpr std::chrono::milliseconds kMinConnectShare{2000};

// How the errors of a connect name the peer: `role` before its address,
// `origin` after it ("proxy 127.0.0.1:9 (from HTTP_PROXY)"), and, for one of
// several places to try, the `place` as the route names it before the
// address connected to ("xmpp.example.org:5222 (192.0.2.1:5222)"); all
// empty for the server setting's one address.
struct PeerLabel {
    std::string role, origin, place;
    std::string of(const std::string& peer) const;
};

// Where to connect: the host (without the brackets of an IPv6 literal; empty
// for this machine) and the port, and the address they were read from, as
// errors name it.
struct HostPort {
    std::string host;
    std::string port;
    std::string address;
};

// TCP connect to `to`, trying every resolved address in turn, each for at
// most its share of the time left, all within `share`: this place's share of
// the opening's `deadline`. Running out of the share is "no answer" (a
// TimedOut error with its text), so that the next place can be tried; only
// the deadline's own end is a time-out of the opening (without text, for
// the caller to word).
Result<std::unique_ptr<ByteStream>> connectTcp(const HostPort& to, const Deadline& share, const Deadline& deadline,
                                               const PeerLabel& label = {});

// The same for the only place to try: all the time up to `deadline`.
Result<std::unique_ptr<ByteStream>> connectTcp(const HostPort& to, const Deadline& deadline,
                                               const PeerLabel& label = {});

}  // namespace nw::transport
