// Texts from outside (the server, the proxy, the configuration file) made
// safe to print inside a line of the program's own, or on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nw {

// The text with every control character (C0, DEL, C1), every Unicode
// bidirectional control, the line and paragraph separators (U+2028, U+2029)
// and every ill-formed UTF-8 sequence (one for each maximal subpart) replaced
// by U+FFFD, so that it cannot break, reorder or forge the line it is printed
// in. The result is valid UTF-8 and never shorter than the text.
std::string oneLine(std::string_view text);

// The text made line-safe (oneLine) and cut to at most `limit` bytes, between
// whole characters, marked with "…" (3 bytes more) where it was cut. Only the
// start of a long text is looked at.
inline constexpr std::size_t kQuoteLimit = 200;
std::string cutText(std::string_view text, std::size_t limit = kQuoteLimit);

// The debug echo's view of received bytes: what could drive a terminal (C0
// controls other than tab, line feed and carriage return; DEL; C1, as a
// character or as a raw byte 80..9F outside valid UTF-8; U+2028, U+2029)
// becomes U+FFFD, and everything else stays as received, ill-formed UTF-8
// included. A character that the end of one block cuts off is held back and
// shown whole with the next block.
class EchoFilter {
public:
    // What to show of the next block received.
    std::string take(std::string_view block);
    // What is still held back, when no more bytes are to come.
    std::string rest();

private:
    std::string held_;
};

// The operating system's description of an errno value, as it words it
// ("Connection refused").
std::string errnoText(int err);
// The same in lower case ("no such file or directory"), as file errors show it.
std::string osText(int err);

}  // namespace nw
