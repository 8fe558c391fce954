// Preloaded into the program by the test of a run out of memory: malloc(3)
// succeeds NW_MALLOC_SUCCEEDS times and then fails with ENOMEM, as when the
// memory the account may have is used up; operator new, which takes its
// memory from here, then throws. Apart from the other shims, since it
// replaces the allocator that a sanitizer's runtime brings.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);

extern "C" void* malloc(std::size_t size) {
    static const char* setting = std::getenv("NW_MALLOC_SUCCEEDS");
    static std::atomic<long> left{setting ? std::atol(setting) : 0L};
    if (setting && left.fetch_sub(1) <= 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
