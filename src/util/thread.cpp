#include "util/thread.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "util/text.h"

namespace nw {

Result<void> startDetached(std::function<void()> body, std::string_view what) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return makeError("cannot start a thread for " + std::string(what) + ": " + errnoText(e.code().value()));
    } catch (const std::bad_alloc&) {
        return makeError("cannot start a thread for " + std::string(what) + ": " + errnoText(ENOMEM));
    }
    return {};
}

}  // namespace nw
