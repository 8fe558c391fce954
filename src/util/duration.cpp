#include "util/duration.h"

namespace nw {

std::string durationText(std::chrono::milliseconds d) {
    const long long ms = d.count();
    if (ms % 1000 == 0) {
        const long long s = ms / 1000;
        return std::to_string(s) + (s == 1 ? " second" : " seconds");
    }
    return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
}

std::string timeoutText(std::chrono::milliseconds limit, const std::string& what) {
    return "timed out after " + durationText(limit) + " waiting for " + what;
}

}  // namespace nw
