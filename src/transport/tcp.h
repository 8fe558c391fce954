// Plain TCP: a non-blocking socket as a ByteStream, and the connect that
// resolves a host:port and tries every address in turn.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/result.h"
#include "transport/bytestream.h"

namespace nw::xmpp {

class TcpStream final : public ByteStream {
public:
    // Takes ownership of a connected non-blocking socket; `peer` names it in errors.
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

    int fd_;
    std::string peer_;
};

// Waits for `fd` to show `events` until `deadline` (then a TimedOut error).
Result<void> pollUntil(int fd, short events, Clock::time_point deadline);

// TCP connect to "host:port", trying every resolved address in turn, each for
// at most its share of the time left; `limit` words a time-out.
Result<std::unique_ptr<ByteStream>> connectTcp(const std::string& hostPort, Clock::time_point deadline,
                                               std::chrono::milliseconds limit);

}  // namespace nw::xmpp
