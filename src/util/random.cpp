#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "util/hex.h"
#include "util/text.h"

namespace nw {

Result<std::uint64_t> randomNumber() {
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return makeError("getrandom: " + errnoText(errno));
        }
        got += static_cast<size_t>(n);
    }
    std::uint64_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    return v;
}

Result<std::string> newRandomId() {
    NW_TRY_ASSIGN(const std::uint64_t drawn, randomNumber());
    return hexDigits(drawn, 16);
}

Result<std::uint64_t> systemRandom() {
    auto drawn = randomNumber();
    if (!drawn) return makeError("Failed to read random bytes: " + drawn.error().text);
    return *drawn;
}

}  // namespace nw
