// The account settings from nudgewire.ini beside the invocation path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/ini.h"
#include "util/result.h"

namespace nw::config {

struct cfgStruct {
    std::string srv;
    std::string usr;
    std::string pwd;
    std::string dest;
    bool notls = false;
};

// Lexical path cleaning: "//" -> "/", "." dropped, ".." resolved textually.
std::string cleanPath(std::string_view path);

// Where the file is looked for. `argv0` may be null (empty argument list:
// the current directory). When the working directory cannot be had, the
// path is `cfgFile` alone and `warning` is "fail to open dir: <reason>",
// for the caller to print.
struct ConfigLocation {
    std::string path;
    std::string warning;  // empty, or a text without a line break
};
ConfigLocation configPath(const char* argv0, const std::string& cfgFile);

// Resolves "%(name)s" references against the default section.
std::string expandReferences(const std::string& value, const IniSection& defaults);

Result<bool> parseFlagWord(std::string_view text);

// Reads the five keys from a loaded document (adding missing ones as empty).
cfgStruct readKeys(IniDocument& doc);

// The program's configuration file is refused when it is larger than this.
inline constexpr size_t kMaxConfigSize = size_t{16} << 20;

// What cfgRead found: the settings or why the file could not be loaded, and
// the warning of configPath, which comes first in what the caller prints.
struct ConfigOutcome {
    Result<cfgStruct> cfg;
    std::string warning;
    std::string path;  // the file read, or asked for
};

// Finds, loads and reads the file.
ConfigOutcome cfgRead(const std::string& cfgFile, const char* argv0);

}  // namespace nw::config
