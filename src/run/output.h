// What the run writes to standard output and standard error: bounded, and
// written by threads of their own, so that a stream that nobody reads never
// holds up the run; and the debug echo of what the session receives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "util/deadline.h"
#include "util/echo.h"

namespace nw::run {

// Standard output or standard error. Whatever is put here is written by a
// thread of its own: the run hands its text over and goes on. What has not
// been written when the run ends is dropped; the exit status still tells the
// outcome. Without a thread (none could be started) a text is written at
// once, as an ordinary program does.
//
// A text is dropped whole, too, when it would take the stream past the bytes
// the run may write there at all, or past the bytes that may wait at once; the
// last `keptForLast` bytes of the run's share are only for the texts that end
// it, so that the line saying how it ended always has room.
class Output {
public:
    Output(int fd, std::size_t total, std::size_t keptForLast);

    enum class Kind { Ordinary, Last };
    void put(std::string text, Kind kind = Kind::Ordinary);

    // Waits until everything put here is written, or until `until`.
    void drain(Clock::time_point until);

    // A last text written as it stands, with nothing to allocate, once what
    // waits before it has gone out or `until` has come: for a run out of
    // memory, or one held up past its end.
    void putNow(std::string_view text, Clock::time_point until);

    // What may wait to be written at once.
    static constexpr std::size_t kQueueLimit = std::size_t{1} << 20;

private:
    void run();
    void writeAll(std::string_view text) const;

    const int fd_;
    const std::size_t total_, keptForLast_;
    std::mutex m_;
    std::condition_variable cv_, drained_;
    std::deque<std::string> queue_;
    std::size_t accepted_ = 0;  // over the whole run
    std::size_t queued_ = 0;    // not written yet
    bool started_ = false;
    bool direct_ = false;  // no thread could be started: written by put() itself
};

// No line on standard output is longer than this, its line feed included.
inline constexpr std::size_t kLineBytes = 1000;
// What a run writes to standard output at most, and how much of that is kept
// for the lines that end it: the count of lines not shown, how the session
// ended, the verdict.
inline constexpr std::size_t kOutBytes = 127 << 10;
inline constexpr std::size_t kOutKeptForLast = 3 * kLineBytes;

// The process's two streams, made at their first use (the run's start
// uses them, so that they are there for a run that later runs out of
// memory). Never destroyed: the process ends with _exit while other threads
// may still be using them. Standard error is bounded
// only by what may wait: the debug echo shows everything received.
Output& out();
Output& err();

// One line on standard output, at most kLineBytes long. Text that came from
// outside (the server, the configuration) cannot break it or forge another.
void printLine(std::string_view text);
// The same for the lines that end the run, which have room kept for them.
void printLastLine(std::string_view text);

// `line` (its line feed included) as the run's last, with nothing to
// allocate: for a run out of memory.
void printLastLineNow(std::string_view line, Clock::time_point until);

// The debug echo on standard error: each block as it was read, made safe for
// a terminal, and a line feed; called by whichever task reads.
Echo debugEcho();
// At the end of the run: a character that the last block cut off.
void endDebugEcho();

}  // namespace nw::run
