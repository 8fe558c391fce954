// On/off words: a flag's value written as text, read by exact match against
// the words of the caller's list (no trimming, no case folding).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace nw {

struct FlagWords {
    std::span<const std::string_view> on;
    std::span<const std::string_view> off;
};

// On or off, or nothing when the text is none of the words.
std::optional<bool> readFlagWord(std::string_view text, const FlagWords& words);

}  // namespace nw
