// The connection to the server: a byte stream (plain TCP, possibly through
// an HTTP proxy tunnel, or TLS over either) with whole writes and deadlines.
//
// Locking: every layer is non-blocking underneath. A TLS layer guards its SSL
// object with its own mutex, taken only for the duration of one SSL_read or
// SSL_write attempt, never while waiting for the socket. The Connection on top
// holds a write mutex for a whole write, so two stanzas never interleave, while
// the reader waits for data without holding any lock that a writer needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "transport/bytestream.h"

namespace nw::xmpp {

class Connection {
public:
    explicit Connection(std::unique_ptr<ByteStream> stream);
    ~Connection();

    // Reads at least one byte, blocking until data, end of input (0), an error
    // or the deadline. Only one task reads.
    Result<size_t> read(char* buf, size_t len);

    // Writes all of `data` as one unit; concurrent writes are serialised and
    // never interleave. Returns the count written and, on failure, the error.
    Result<size_t> write(std::string_view data);

    // Every wait honours this deadline; `what` names what is being waited for.
    // A time-out fails with "timed out after <limit> seconds waiting for <what>".
    // Clock::time_point::max() means no limit.
    void setDeadline(Clock::time_point deadline, std::chrono::milliseconds limit);
    void setWaitingFor(std::string what);

    // Wraps the current stream in TLS (direct TLS, STARTTLS, or TLS inside
    // TLS), verifying the certificate against `serverName`.
    Result<void> startTls(const std::string& serverName);

    Result<void> close();
    bool isTls() const;
    // The channel binding of the TLS session the connection runs in now (the
    // innermost one), if it has one.
    std::optional<ChannelBinding> channelBinding();

private:
    Error timeoutError() const;
    // A time-out of a wait, in the words of what was waited for; any other error as it is.
    Error worded(const Error& e) const;

    std::unique_ptr<ByteStream> stream_;
    std::mutex writeMutex_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::chrono::milliseconds limit_{0};
    std::string waitingFor_;
};

}  // namespace nw::xmpp
