// OpenSSL's errors as the program's texts show them.
#pragma once

#include <string>

namespace nw::transport {

// OpenSSL's text for an error code: its reason ("unknown error" for 0).
std::string opensslText(unsigned long code);

// The text of the earliest error in this thread's OpenSSL error queue, the
// one that says what went wrong first ("unknown error" when it is empty).
std::string opensslQueueText();

}  // namespace nw::transport
