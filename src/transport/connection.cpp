#include "transport/connection.h"

#include "util/duration.h"
#include "transport/tls.h"

namespace nw::xmpp {

namespace {
const char* const kClosed = "use of closed connection";
}

Connection::Connection(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
Connection::~Connection() = default;

Result<size_t> Connection::read(char* buf, size_t len) {
    if (!stream_) return makeError(kClosed);
    if (len == 0) return size_t{0};
    for (;;) {
        // Looked at before every attempt, not only when one would wait: a
        // peer that never stops sending must not keep the opening going.
        if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) return timeoutError();
        const Attempt a = TRY(stream_->tryRead(buf, len));
        if (!a.blocked) return a.n;  // 0 at the end of input
        // Only the stream's own lock is taken for each attempt, so writers
        // go on while this waits.
        auto waited = stream_->waitReadable(deadline_);
        if (!waited) return worded(waited.error());
    }
}

Result<size_t> Connection::write(std::string_view data) {
    std::lock_guard lock(writeMutex_);
    if (!stream_) return makeError(kClosed);
    size_t done = 0;
    while (done < data.size()) {
        const Attempt a = TRY(stream_->tryWrite(data.data() + done, data.size() - done));
        if (!a.blocked && a.n == 0) return makeError(kClosed);  // a stream that takes nothing more
        done += a.n;
        if (!a.blocked) continue;
        auto waited = stream_->waitWritable(deadline_);
        if (!waited) return worded(waited.error());
    }
    return done;
}

void Connection::setDeadline(Clock::time_point deadline, std::chrono::milliseconds limit) {
    deadline_ = deadline;
    limit_ = limit;
}

void Connection::setWaitingFor(std::string what) { waitingFor_ = std::move(what); }

Result<void> Connection::startTls(const std::string& serverName) {
    std::lock_guard lock(writeMutex_);
    if (!stream_) return makeError(kClosed);
    waitingFor_ = "the TLS library and trust store";
    if (auto ready = awaitTls(deadline_); !ready) return worded(ready.error());
    waitingFor_ = "the TLS handshake";
    // The lower stream goes into the TLS layer; if the start fails, it is
    // closed with it.
    auto tls = TlsStream::handshake(std::move(stream_), serverName, deadline_);
    if (!tls) return worded(tls.error());
    stream_ = std::move(tls).value();
    return {};
}

Result<void> Connection::close() {
    std::lock_guard lock(writeMutex_);
    if (!stream_) return {};
    return stream_->close();
}

bool Connection::isTls() const { return stream_ && stream_->isTls(); }

std::optional<ChannelBinding> Connection::channelBinding() {
    std::lock_guard lock(writeMutex_);
    if (!stream_) return std::nullopt;
    return stream_->channelBinding();
}

// Worded, and still known as a time-out to whoever gets it.
Error Connection::timeoutError() const { return Error{timeoutText(limit_, waitingFor_), Error::Kind::TimedOut}; }

Error Connection::worded(const Error& e) const { return e.timedOut() ? timeoutError() : e; }

}  // namespace nw::xmpp
