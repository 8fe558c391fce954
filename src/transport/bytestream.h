// The byte streams under a connection: plain TCP, or TLS over any other
// stream (so TLS inside TLS works). Every layer is non-blocking underneath;
// waiting is a separate step that honours a deadline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/result.h"

namespace nw::transport {

// What one non-blocking attempt did: moved `n` bytes, or found that it would
// have to wait (`blocked`). A read that did neither met the end of input.
struct Attempt {
    size_t n = 0;
    bool blocked = false;
};
inline constexpr Attempt kBlocked{0, true};
inline constexpr Attempt kEndOfInput{0, false};

// What a login can be bound to (RFC 5056): a channel-binding type of the TLS
// session, such as "tls-exporter", and that session's data for it.
struct ChannelBinding {
    std::string type;
    std::string data;
};

// What a read or a write of a stream that was closed fails with, behind
// `lead` ("read from 192.0.2.1:5222: ", "tls: ", or nothing).
inline Error useOfClosed(std::string_view lead = {}) {
    return makeError(std::string(lead) + "use of closed connection");
}

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Never block; a failure is an error.
    virtual Result<Attempt> tryRead(char* buf, size_t len) = 0;
    virtual Result<Attempt> tryWrite(const char* buf, size_t len) = 0;
    // Blocks until an attempt may make progress, or fails with a TimedOut
    // error once `deadline` passes (whoever set it words the time-out).
    virtual Result<void> waitReadable(Clock::time_point deadline) = 0;
    virtual Result<void> waitWritable(Clock::time_point deadline) = 0;
    virtual Result<void> close() = 0;
    virtual bool isTls() const = 0;
    // The channel bindings of the TLS session this stream is, when it is
    // one: every type whose data can be worked out safely for it, in the
    // order a login prefers them.
    virtual std::vector<ChannelBinding> channelBindings() { return {}; }
};

}  // namespace nw::transport
