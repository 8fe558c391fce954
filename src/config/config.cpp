#include "config/config.h"

#include <cstdio>
#include <cstdlib>

namespace nw::config {

std::string cleanPath(std::string_view path) { return std::string(path); }
std::string configPath(const char*, const std::string& cfgFile) { return cfgFile; }
std::string expandReferences(const std::string& value, const IniSection&) { return value; }
Result<bool> parseFlagWord(std::string_view) { return makeError("not a flag word"); }
cfgStruct readKeys(IniDocument&) { return {}; }
cfgStruct cfgRead(const std::string& cfgFile, const char* argv0) {
    auto doc = loadIni(configPath(argv0, cfgFile));
    if (!doc) {
        std::fputs(("Fail to read file: " + doc.errorText()).c_str(), stdout);
        std::fflush(stdout);
        std::exit(1);
    }
    return readKeys(*doc);
}

}  // namespace nw::config
