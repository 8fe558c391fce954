// The connection to the server: a byte stream (plain TCP, possibly through
// an HTTP proxy tunnel, or TLS over either) with whole writes and a deadline.
//
// Locking: every layer is non-blocking underneath. A TLS layer guards its SSL
// object with its own mutex, taken only for the duration of one SSL call,
// never while waiting for the socket. The Connection on top holds a write
// mutex for a whole write, so two stanzas never interleave: a writer waits
// with it held, and only other writers wait for it. The reader waits for data
// without holding any lock at all.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/result.h"
#include "transport/bytestream.h"

namespace nw::xmpp {

class Connection {
public:
    explicit Connection(std::unique_ptr<ByteStream> stream);
    ~Connection();

    // Every wait of a read or a write honours the connection's deadline; one
    // that passes it fails with a time-out that the caller words for what it
    // waited for (Deadline::worded). Deadline::none() means no limit.
    void setDeadline(Deadline deadline);
    const Deadline& deadline() const { return deadline_; }

    // Reads at least one byte, blocking until data, end of input (0), an error
    // or the deadline. Only one task reads.
    Result<size_t> read(char* buf, size_t len);

    // Writes all of `data` as one unit; concurrent writes are serialised and
    // never interleave.
    Result<void> write(std::string_view data);

    // A write whose failure is not looked at: what follows it in the protocol
    // is a read of the peer's answer (or, for the last stanzas of the
    // opening, the session's next read and the alert's own write), and a
    // connection that failed under the write fails that too and tells what
    // went wrong there, in the words of that step.
    void sendUnchecked(std::string_view data);

    // Wraps the current stream in TLS (direct TLS, STARTTLS, or TLS inside
    // TLS), verifying the certificate against `serverName`. Its time-outs
    // are worded: the TLS set-up, or the handshake.
    Result<void> startTls(const std::string& serverName);

    Result<void> close();
    bool isTls() const;
    // The channel bindings of the TLS session the connection runs in now
    // (the innermost one), in the order a login prefers them; none without TLS.
    std::vector<ChannelBinding> channelBindings();

private:
    std::unique_ptr<ByteStream> stream_;
    std::mutex writeMutex_;
    Deadline deadline_;
};

}  // namespace nw::xmpp
