// When a wait must end, and the time limit behind it, which a time-out names.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/duration.h"
#include "util/result.h"

namespace nw {

using Clock = std::chrono::steady_clock;

// A wait that runs out of time fails with a time-out of kind TimedOut. Where
// it runs out, what was waited for is often not known (a byte stream, a read
// of the XML reader): its text is then empty, and the caller that knows
// words it through worded(). Either way the text is made by timeout() alone.
struct Deadline {
    Clock::time_point when = Clock::time_point::max();
    std::chrono::milliseconds limit{0};  // the time limit that set `when`, named in its time-outs

    // No end at all.
    static Deadline none() { return {}; }
    // `limit` from now.
    static Deadline in(std::chrono::milliseconds limit) { return {Clock::now() + limit, limit}; }

    bool unlimited() const { return when == Clock::time_point::max(); }
    bool passed() const { return !unlimited() && Clock::now() >= when; }

    // The part of what is left for one of `count` tries still to come: an
    // even share, at least `least`, never past `when`; all of it for the
    // last. Its time-outs name the same limit.
    Deadline share(std::size_t count, std::chrono::milliseconds least) const {
        if (count <= 1 || unlimited()) return *this;
        const auto now = Clock::now();
        const auto part = std::max<Clock::duration>((when - now) / static_cast<long>(count), least);
        return {now + part < when ? now + part : when, limit};
    }

    // "timed out after 20 seconds waiting for <what>".
    Error timeout(std::string_view what) const {
        return Error{timeoutText(limit, std::string(what)), Error::Kind::TimedOut};
    }
    // `e`, or, when it is a time-out without its text yet, that time-out worded for `what`.
    Error worded(Error e, std::string_view what) const {
        if (e.timedOut() && e.text.empty()) return timeout(what);
        return e;
    }
    template <class T>
    Result<T> worded(Result<T> r, std::string_view what) const {
        if (r) return r;
        return worded(std::move(r).error(), what);
    }
};

}  // namespace nw
