// Random numbers from the system's cryptographic source, and the source that
// the run hands down to the session for what it draws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/result.h"

namespace nw {

// A number drawn uniformly from 0 to 2^64 - 1. Fails with "getrandom: <reason>".
Result<std::uint64_t> randomNumber();

// 16 lowercase hexadecimal digits, leading zeros included.
Result<std::string> newRandomId();

// Where the session's random numbers come from (the bind id, SCRAM's client
// nonce, DIGEST-MD5's, the choice among SRV targets), each drawn when the
// step that needs it comes. The caller decides what a failure of its source
// means for the run.
using RandomSource = std::function<Result<std::uint64_t>()>;

// The system's source, a failure worded "Failed to read random bytes: ...".
Result<std::uint64_t> systemRandom();

}  // namespace nw
