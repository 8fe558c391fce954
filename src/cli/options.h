// The command-line options, the usage text and the session options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/session_options.h"

namespace nw::cli {

// The usage text: "usage: nudgewire [options] [recipient] text\n" and the
// option listing, for these defaults (the configuration values).
std::string usageText(const config::cfgStruct& cfg);

struct ParseOutcome {
    enum Kind { Ok, Usage } kind = Ok;
    std::string errorLine;   // "" or the error message (without "\n") printed before the usage text
    SessionOptions options;
    std::string notice;      // the anonymous-login notice, "" when none
    std::vector<std::string> words;  // the arguments behind the options ("--" dropped)
};

// Reads the options from args (entries 1 onward of the argument list) and
// checks the credentials. Never exits: this is the seam for tests.
ParseOutcome parseOptions(const config::cfgStruct& cfg, const std::vector<std::string>& args);

// Recipient and text from the words behind the options: one word is the text
// for `dest`; two are the recipient and the text; of three or more the first
// is the text. No word at all: nothing.
struct Words {
    std::string recipient;
    std::string text;
};
std::optional<Words> pickWords(const std::vector<std::string>& words, const std::string& dest);

}  // namespace nw::cli
