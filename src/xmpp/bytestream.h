// The byte streams under a connection: plain TCP, or TLS over any other
// stream (so TLS inside TLS works). Every layer is non-blocking underneath;
// waiting is a separate step that honours a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/result.h"

namespace nw::xmpp {

using Clock = std::chrono::steady_clock;

// Outcome of one non-blocking attempt.
struct IoResult {
    enum Status { Ok, WouldBlock, Eof, Failed };
    Status status = Ok;
    size_t n = 0;        // bytes moved when Ok
    std::string error;   // text when Failed
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Never blocks.
    virtual IoResult tryRead(char* buf, size_t len) = 0;
    virtual IoResult tryWrite(const char* buf, size_t len) = 0;
    // Blocks until an attempt may make progress, or fails with a TimedOut
    // error once `deadline` passes (whoever set it words the time-out).
    virtual Result<void> waitReadable(Clock::time_point deadline) = 0;
    virtual Result<void> waitWritable(Clock::time_point deadline) = 0;
    virtual Result<void> close() = 0;
    virtual bool isTls() const = 0;
};

}  // namespace nw::xmpp
