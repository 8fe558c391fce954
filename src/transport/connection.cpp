#include "transport/connection.h"

#include "transport/tls.h"
#include "transport/tls_context.h"

namespace nw::transport {

Connection::Connection(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
Connection::~Connection() = default;

void Connection::setDeadline(Deadline deadline) { deadline_ = deadline; }

Result<size_t> Connection::read(char* buf, size_t len) {
    if (!stream_) return useOfClosed();
    if (len == 0) return size_t{0};
    for (;;) {
        // Looked at before every attempt, not only when one would wait: a
        // peer that never stops sending must not keep the opening going.
        if (deadline_.passed()) return timedOut();
        NW_TRY_ASSIGN(const Attempt a, stream_->tryRead(buf, len));
        if (!a.blocked) return a.n;  // 0 at the end of input
        // Only the stream's own lock is taken for each attempt, so writers
        // go on while this waits.
        NW_TRY(stream_->waitReadable(deadline_.when));
    }
}

bool Connection::WriteTurn::take(Clock::time_point until) {
    std::unique_lock lock(m_);
    auto isFree = [&] { return !taken_; };
    if (until == Clock::time_point::max()) {
        free_.wait(lock, isFree);
    } else if (!free_.wait_until(lock, until, isFree)) {
        return false;
    }
    taken_ = true;
    return true;
}

void Connection::WriteTurn::give() {
    {
        std::lock_guard lock(m_);
        taken_ = false;
    }
    free_.notify_one();
}

// The turn for one write, given back at the end of its scope.
struct Connection::TurnHeld {
    WriteTurn& turn;
    ~TurnHeld() { turn.give(); }
};

Result<void> Connection::write(std::string_view data) {
    if (!turn_.take(deadline_.when)) return timedOut();
    const TurnHeld held{turn_};
    if (deadline_.passed()) return timedOut();
    if (!stream_) return useOfClosed();
    size_t done = 0;
    while (done < data.size()) {
        NW_TRY_ASSIGN(const Attempt a, stream_->tryWrite(data.data() + done, data.size() - done));
        if (!a.blocked && a.n == 0) return useOfClosed();  // a stream that takes nothing more
        done += a.n;
        if (a.blocked) NW_TRY(stream_->waitWritable(deadline_.when));
    }
    return {};
}

void Connection::sendUnchecked(std::string_view data) {
    [[maybe_unused]] const Result<void> written = write(data);  // see the header: told by the read that follows
}

Result<void> Connection::startTls(const std::string& serverName) {
    if (!stream_) return useOfClosed();
    NW_TRY(deadline_.worded(awaitTls(deadline_.when), "the TLS library and trust store"));
    // The lower stream goes into the TLS layer; if the start fails, it is
    // closed with it.
    NW_TRY_ASSIGN(stream_, deadline_.worded(TlsStream::handshake(std::move(stream_), serverName, deadline_.when),
                                            "the TLS handshake"));
    return {};
}

Result<void> Connection::close() {
    if (!stream_) return {};
    return stream_->close();
}

bool Connection::isTls() const { return stream_ && stream_->isTls(); }

std::vector<ChannelBinding> Connection::channelBindings() {
    if (!stream_) return {};
    return stream_->channelBindings();
}

}  // namespace nw::transport
