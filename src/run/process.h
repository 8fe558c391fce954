// The process itself: the descriptors it keeps, the core dumps it does not
// write, the signal it does not die of, and the one way it ends.
#pragma once

#include <string_view>

#include "util/deadline.h"

namespace nw::run {

// A descriptor among 0, 1 and 2 that the caller left closed is opened on
// /dev/null, so that no socket or file of the run can take its number and
// receive what is meant for the terminal.
void holdStandardDescriptors();

// The password is in this process's memory: a crash must not write it to a
// core file.
void noCoreDumps();

// A peer that closes the connection must give a write error, not a signal.
void ignoreBrokenPipes();

// The end of the run is the first task's that claims it: that task returns,
// to write its last lines and end the process, as often as it calls; any
// other task (a helper out of memory, say) waits here for that end.
void claimEnd();

// The run's last bound: should it still be going at `when` (held up in a
// library call that never returns, say), it ends there with `line` (its
// line feed included, in storage that lasts) and status 1; or, should
// another task have begun the end, with that end or status 1 a moment
// later. Without a thread for it, the run goes on without this bound.
void endAtTheLatest(Clock::time_point when, std::string_view line);

// Ends the process with `status`, once its output is written or half a
// second has passed: the one way a run ends. It never returns, and no
// clean-up of the program's or its libraries' runs on the way, so that a
// helper thread still at work cannot meet freed state.
[[noreturn]] void endProcess(int status);

}  // namespace nw::run
