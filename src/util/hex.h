// Lowercase hexadecimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nw {

// Exactly `digits` digits, zeros in front.
std::string hexDigits(std::uint64_t value, int digits);
// As few digits as the value needs ("0" for zero).
std::string hexNoPad(std::uint64_t value);
// Two digits for every byte.
std::string hexBytes(std::string_view bytes);

}  // namespace nw
