// Threads that run on their own. A thread that cannot be started (a limit on
// the processes or the memory of the account) is an ordinary failure, told
// in words, never an abort.
#pragma once

#include <functional>
#include <string_view>

#include "util/result.h"

namespace nw {

// Starts `body` on a thread of its own and leaves it to finish by itself.
// Fails with "cannot start a thread for <what>: <reason>". Should `body`
// run out of memory (std::bad_alloc), the thread calls the end set below.
Result<void> startDetached(std::function<void()> body, std::string_view what);

// The run's end for a thread whose work cannot get memory: set once, before
// any thread starts. Unset, such a thread aborts.
void setOutOfMemoryEnd(void (*end)());

}  // namespace nw
