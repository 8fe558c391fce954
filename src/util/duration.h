// A duration as the program's texts word it.
#pragma once

#include <chrono>
#include <string>

namespace nw {

// "20 seconds", "1 second"; milliseconds when not a whole number of seconds
// ("1500 milliseconds").
std::string durationText(std::chrono::milliseconds d);

// "timed out after 20 seconds waiting for <what>".
std::string timeoutText(std::chrono::milliseconds limit, const std::string& what);

}  // namespace nw
