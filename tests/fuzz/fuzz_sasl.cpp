// The base64 decoder and the DIGEST-MD5 challenge parser and response builder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xmpp/sasl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto decoded = nw::xmpp::decodeBase64(in);
    if (decoded) {
        // Re-encoding what was decoded must decode to the same bytes.
        auto again = nw::xmpp::decodeBase64(nw::xmpp::encodeBase64(*decoded));
        if (!again || *again != *decoded) std::abort();
    } else if (decoded.error().text.rfind("illegal base64 data at input byte ", 0) != 0) {
        std::abort();
    }
    auto fields = nw::xmpp::parseChallengeFields(in);
    auto text = nw::xmpp::digestResponseText("user", "example.org", "pw", fields, "0123456789abcdef");
    if (text.rfind("username=\"user\", realm=", 0) != 0) std::abort();
    return 0;
}
