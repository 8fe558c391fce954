// Texts from outside (the server, the configuration file) made safe to print
// inside a line of the program's own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nw {

// The text with every control character (C0, DEL, C1) and every Unicode
// bidirectional control replaced by U+FFFD, so that it cannot break or
// reorder the line it is printed in. Bytes that are not valid UTF-8 stay.
std::string oneLine(std::string_view text);

// At most `limit` bytes of the text (not cutting a UTF-8 sequence), marked
// with "…" where it was cut.
inline constexpr std::size_t kQuoteLimit = 200;
std::string cutText(std::string_view text, std::size_t limit = kQuoteLimit);

// The operating system's description of an errno value, as it words it
// ("Connection refused").
std::string errnoText(int err);
// The same in lower case ("no such file or directory"), as file errors show it.
std::string osText(int err);

}  // namespace nw
