#include "util/flag_words.h"

#include <algorithm>

namespace nw {

std::optional<bool> readFlagWord(std::string_view text, const FlagWords& words) {
    if (std::find(words.on.begin(), words.on.end(), text) != words.on.end()) return true;
    if (std::find(words.off.begin(), words.off.end(), text) != words.off.end()) return false;
    return std::nullopt;
}

}  // namespace nw
