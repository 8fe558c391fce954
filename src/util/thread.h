// Threads that run on their own. A thread that cannot be started (a limit on
// the processes or the memory of the account) is an ordinary failure, told
// in words, never an abort.
#pragma once

#include <functional>
#include <string_view>

#include "util/result.h"

namespace nw {

// Starts `body` on a thread of its own and leaves it to finish by itself.
// Fails with "cannot start a thread for <what>: <reason>".
Result<void> startDetached(std::function<void()> body, std::string_view what);

}  // namespace nw
