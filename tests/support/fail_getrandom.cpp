// Preloaded into the program by tests: getrandom(2) for 8 bytes, the size of
// every id the program draws, succeeds NW_GETRANDOM_SUCCEEDS times (0 when
// unset) and then fails with ENOSYS. Other sizes go to the real call.
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
    static std::atomic<long> left{[] {
        const char* n = std::getenv("NW_GETRANDOM_SUCCEEDS");
        return n ? std::atol(n) : 0L;
    }()};
    if (len == 8 && left.fetch_sub(1) <= 0) {
        errno = ENOSYS;
        return -1;
    }
    return syscall(SYS_getrandom, buf, len, flags);
}
