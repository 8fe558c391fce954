// Any byte string is either a document or one clean error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc = nw::config::parseIni(std::string_view(reinterpret_cast<const char*>(data), size));
    if (doc) {
        nw::config::IniDocument d = std::move(*doc);
        auto cfg = nw::config::readKeys(d);  // reference expansion over fuzzed values
        (void)cfg;
    }
    return 0;
}
