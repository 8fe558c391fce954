#include "run/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "run/output.h"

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

void endProcess(int status) {
    endDebugEcho();
    const auto until = Clock::now() + kDrainTime;
    out().drain(until);
    err().drain(until);
    _exit(status);
}

}  // namespace nw::run
