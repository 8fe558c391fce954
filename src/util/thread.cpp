#include "util/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "util/text.h"

namespace nw {

namespace {

std::atomic<void (*)()> outOfMemoryEnd{nullptr};

}  // namespace

void setOutOfMemoryEnd(void (*end)()) { outOfMemoryEnd.store(end); }

Result<void> startDetached(std::function<void()> body, std::string_view what) {
    try {
        std::thread([body = std::move(body)] {
            try {
                body();
            } catch (const std::bad_alloc&) {
                // Unwound, so that no lock of the work is held on the way out.
                if (auto* end = outOfMemoryEnd.load()) end();
                std::abort();
            }
        }).detach();
    } catch (const std::system_error& e) {
        return makeError("cannot start a thread for " + std::string(what) + ": " + errnoText(e.code().value()));
    } catch (const std::bad_alloc&) {
        return makeError("cannot start a thread for " + std::string(what) + ": " + errnoText(ENOMEM));
    }
    return {};
}

}  // namespace nw
