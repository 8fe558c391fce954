// Plain TCP: a non-blocking socket as a ByteStream, and the connect that
// resolves a host:port and tries every address in turn.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/result.h"
#include "xmpp/connection.h"

namespace nw::xmpp {

// "timed out after 20 seconds waiting for <what>"; milliseconds when the limit
// is not a whole number of seconds.
std::string timeoutText(std::chrono::milliseconds limit, const std::string& what);

class TcpStream final : public ByteStream {
public:
    // Takes ownership of a connected non-blocking socket; `peer` names it in errors.
    TcpStream(int fd, std::string peer);
    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    IoResult tryRead(char* buf, size_t len) override;
    IoResult tryWrite(const char* buf, size_t len) override;
    Result<void> waitReadable(Clock::time_point deadline) override;
    Result<void> waitWritable(Clock::time_point deadline) override;
    Result<void> close() override;
    bool isTls() const override { return false; }

    int fd() const { return fd_; }
    const std::string& peer() const { return peer_; }

private:
    Result<void> waitFor(short events, Clock::time_point deadline);

    int fd_;
    std::string peer_;
};

// Waits for `fd` to show `events` until `deadline`; an Error with an empty
// text means the deadline passed.
Result<void> pollUntil(int fd, short events, Clock::time_point deadline);

}  // namespace nw::xmpp
