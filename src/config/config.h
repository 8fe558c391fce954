// The account settings from nudgewire.ini beside the invocation path.
#pragma once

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
// the current directory). A failure to get the working directory writes
// "fail to open dir: <reason>" to stdout and yields `cfgFile` alone.
std::string configPath(const char* argv0, const std::string& cfgFile);

// Resolves "%(name)s" references against the default section.
std::string expandReferences(const std::string& value, const IniSection& defaults);

Result<bool> parseFlagWord(std::string_view text);

// Reads the five keys from a loaded document (adding missing ones as empty).
cfgStruct readKeys(IniDocument& doc);

// Finds, loads and reads the file; on failure prints
// "Fail to read file: <error>" to stdout and ends the process with status 1.
cfgStruct cfgRead(const std::string& cfgFile, const char* argv0);

}  // namespace nw::config
