#include "run/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <new>
#include <thread>

#include "run/output.h"
#include "util/thread.h"

namespace nw::run {

namespace {

// How long the end of the run waits for its output to be taken.
constexpr auto kDrainTime = std::chrono::milliseconds(500);

}  // namespace

void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int got = open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) {
            // A lower one was closed too and took it; that one is now held.
            dup2(got, fd);
            close(got);
        }
    }
}

void noCoreDumps() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

namespace {

// The task that holds the end may come again: out of memory on its way.
bool tryClaimEnd() {
    static std::atomic<std::thread::id> owner{};
    std::thread::id had{};
    return owner.compare_exchange_strong(had, std::this_thread::get_id()) || had == std::this_thread::get_id();
}

}  // namespace

void claimEnd() {
    if (tryClaimEnd()) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void endAtTheLatest(Clock::time_point when, std::string_view line) {
    (void)startDetached(
        [when, line] {
            std::this_thread::sleep_until(when);
            if (tryClaimEnd()) {
                printLastLineNow(line, Clock::now() + kDrainTime);
            } else {
                // Another task's end, with its drain, comes first if it comes at all.
                std::this_thread::sleep_for(2 * kDrainTime);
            }
            _exit(1);
        },
        "the run's last bound");
}

void endProcess(int status) {
    const auto until = Clock::now() + kDrainTime;
    // A run out of memory ends all the same: what cannot be had here was
    // never used (the echo's state, an output that nothing was put in), or
    // is the echo's last piece, which is then lost.
    try {
        endDebugEcho();
    } catch (const std::bad_alloc&) {
    }
    try {
        out().drain(until);
    } catch (const std::bad_alloc&) {
    }
    try {
        err().drain(until);
    } catch (const std::bad_alloc&) {
    }
    _exit(status);
}

}  // namespace nw::run
