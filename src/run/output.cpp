#include "run/output.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

#include "util/text.h"
#include "util/thread.h"

namespace nw::run {

namespace {

// Takes the lock by `until` at the latest, so that an end of the run waits
// for no writer stuck in a write for longer than it means to.
bool lockBy(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    while (!lock.try_lock()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void writeFully(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed pipe, a full disk: the text is lost
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Output::Output(int fd, std::size_t total, std::size_t keptForLast)
    : fd_(fd), total_(total), keptForLast_(keptForLast) {}

void Output::put(std::string text, Kind kind) {
    std::lock_guard lock(m_);
    const std::size_t share = kind == Kind::Last ? total_ : total_ - keptForLast_;
    if (accepted_ + text.size() > share) return;
    if (queued_ + text.size() > kQueueLimit) return;  // a stream that takes nothing loses the rest
    accepted_ += text.size();
    if (!started_) {
        started_ = true;
        direct_ = !startDetached([this] { run(); }, "the output");
    }
    if (direct_) {
        writeAll(text);
        return;
    }
    queued_ += text.size();
    queue_.push_back(std::move(text));
    cv_.notify_one();
}

void Output::drain(Clock::time_point until) {
    std::unique_lock lock(m_, std::defer_lock);
    if (lockBy(lock, until)) drained_.wait_until(lock, until, [&] { return queued_ == 0; });
}

void Output::putNow(std::string_view text, Clock::time_point until) {
    drain(until);
    std::unique_lock lock(m_, std::defer_lock);
    if (!lockBy(lock, until)) {
        writeAll(text);  // a writer stuck in a write holds the stream: the text goes past it
        return;
    }
    if (accepted_ + text.size() > total_) return;
    accepted_ += text.size();
    writeAll(text);
}

void Output::run() {
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [&] { return !queue_.empty(); });
        std::string text = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        writeAll(text);
        lock.lock();
        queued_ -= text.size();
        if (queued_ == 0) drained_.notify_all();
    }
}

void Output::writeAll(std::string_view text) const { writeFully(fd_, text); }

Output& out() {
    static auto* o = new Output(1, kOutBytes, kOutKeptForLast);
    return *o;
}

Output& err() {
    static auto* o = new Output(2, SIZE_MAX, 0);
    return *o;
}

namespace {

void putLine(std::string_view text, Output::Kind kind) {
    out().put(cutText(text, kLineBytes - 4) + "\n", kind);  // "…" and the line feed: 4 bytes
}

// The echo's filter holds back a character that a block cut off, so the
// blocks of both reading tasks go through it one at a time. Never destroyed.
struct EchoState {
    std::mutex m;
    EchoFilter filter;
};

EchoState& echoState() {
    static auto* e = new EchoState;
    return *e;
}

}  // namespace

void printLastLineNow(std::string_view line, Clock::time_point until) {
    try {
        out().putNow(line, until);
    } catch (const std::bad_alloc&) {
        // Not even the stream could be made, so nothing went before.
        writeFully(1, line);
    }
}

void printLine(std::string_view text) { putLine(text, Output::Kind::Ordinary); }
void printLastLine(std::string_view text) { putLine(text, Output::Kind::Last); }

Echo debugEcho() {
    return [](std::string_view block) {
        EchoState& e = echoState();
        std::lock_guard lock(e.m);
        err().put(e.filter.take(block) + "\n");
    };
}

void endDebugEcho() {
    EchoState& e = echoState();
    std::lock_guard lock(e.m);
    if (std::string rest = e.filter.rest(); !rest.empty()) err().put(rest + "\n");
}

}  // namespace nw::run
