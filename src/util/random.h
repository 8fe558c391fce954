// Random numbers from the system's cryptographic source: the message id, the
// DIGEST-MD5 client nonce and the id of the bind request all come from here.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace nw {

// A number drawn uniformly from 0 to 2^64 - 1. Fails with "getrandom: <reason>".
Result<std::uint64_t> randomNumber();

// 16 lowercase hexadecimal digits, leading zeros included.
Result<std::string> newRandomId();

}  // namespace nw
