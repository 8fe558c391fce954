#include "transport/openssl_error.h"

#include <openssl/err.h>

namespace nw::transport {

std::string opensslText(unsigned long code) {
    if (code == 0) return "unknown error";
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::string opensslQueueText() { return opensslText(ERR_peek_error()); }

}  // namespace nw::transport
