// The command-line options, the usage text and the session options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "xmpp/session.h"

namespace nw::cli {

// The quoted form: "..." with Go-style escapes, Unicode printability.
std::string quoteText(std::string_view text);

// The usage text: "usage: example [options]\n" and the option listing, for
// these defaults (the configuration values).
std::string usageText(const config::cfgStruct& cfg);

struct ParseOutcome {
    enum Kind { Ok, Usage } kind = Ok;
    std::string errorLine;   // "" or the error message (without "\n") printed before the usage text
    xmpp::SessionOptions options;
    std::string notice;      // the anonymous-login notice, "" when none
};

// Reads the options from args (entries 1 onward of the argument list) and
// checks the credentials. Never exits: this is the seam for tests.
ParseOutcome parseOptions(const config::cfgStruct& cfg, const std::vector<std::string>& args);

// Parses; on Usage prints the error line and usage text to stderr and ends
// the process with status 2; prints the notice; opens the session. On a failed
// opening prints the error and "\n" to stdout and returns nothing.
std::optional<xmpp::XmppSession> jabberClient(const config::cfgStruct& cfg, const std::vector<std::string>& args);

}  // namespace nw::cli
