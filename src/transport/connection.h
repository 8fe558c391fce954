// The connection to the server: a byte stream (plain TCP, possibly through
// an HTTP proxy tunnel, or TLS over either) with whole writes and a deadline.
//
// Locking: every layer is non-blocking underneath. A TLS layer guards its SSL
// object with its own mutex, taken only for the duration of one SSL call,
// never while waiting for the socket. The Connection on top gives one writer
// at a time the turn for a whole write, so two stanzas never interleave: a
// writer keeps its turn while it waits for the socket, and only other writers
// wait for the turn, each no longer than the deadline. The reader waits for
// data without holding any lock at all, and a close waits for nobody.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/result.h"
#include "transport/bytestream.h"

namespace nw::transport {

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
    // never interleave. Nothing is written once the deadline has passed, and
    // waiting for another writer's turn ends at the deadline too.
    Result<void> write(std::string_view data);

    // A write whose failure is not looked at: what follows it in the protocol
    // is a read of the peer's answer (or, for the last stanzas of the
    // opening, the session's next read and the alert's own write), and a
    // connection that failed under the write fails that too and tells what
    // went wrong there, in the words of that step.
    void sendUnchecked(std::string_view data);

    // Wraps the current stream in TLS (direct TLS, STARTTLS, or TLS inside
    // TLS), verifying the certificate against `serverName`. Its time-outs
    // are worded: the TLS set-up, or the handshake. Only while no other task
    // uses the connection (the opening).
    Result<void> startTls(const std::string& serverName);

    // Ends the connection at once: a read or a write that another task is
    // waiting in fails then, with "use of closed connection".
    Result<void> close();
    bool isTls() const;
    // The channel bindings of the TLS session the connection runs in now
    // (the innermost one), in the order a login prefers them; none without TLS.
    std::vector<ChannelBinding> channelBindings();

private:
    // Whose turn it is to write. The mutex is held only to take or give back
    // the turn, never while a writer waits for the socket.
    class WriteTurn {
    public:
        bool take(Clock::time_point until);
        void give();

    private:
        std::mutex m_;
        std::condition_variable free_;
        bool taken_ = false;
    };
    struct TurnHeld;

    std::unique_ptr<ByteStream> stream_;
    WriteTurn turn_;
    Deadline deadline_;
};

}  // namespace nw::transport
