// The eight command-line options: definition with the configuration values as
// defaults, reading, the credential check, the usage text, and the words
// behind the options.
#include "cli/options.h"

#include <algorithm>

#include "cli/quote.h"
#include "util/result.h"

namespace nw::cli {

namespace {

constexpr std::string_view kUsageHead = "usage: example [options]\n";
constexpr std::string_view kAnonymousNotice = "no username or password were given; attempting ANONYMOUS auth\n";

struct Option {
    std::string name;
    std::string usage;
    bool boolean = false;
    std::string text;         // the value of a text option
    bool on = false;          // the value of a boolean option
    std::string defaultText;  // the default as written at definition; never changes
    bool showDefault = true;  // false for the password, whose default is never listed
};

using Options = std::vector<Option>;  // in the order of definition

Option text(std::string name, std::string def, std::string usage, bool showDefault = true) {
    return {std::move(name), std::move(usage), false, def, false, def, showDefault};
}
Option boolean(std::string name, bool def, std::string usage) {
    return {std::move(name), std::move(usage), true, {}, def, def ? "true" : "false"};
}

Options defineOptions(const config::cfgStruct& cfg) {
    return {text("server", cfg.srv, "server"),
            text("username", cfg.usr, "username"),
            text("password", cfg.pwd, "password", /*showDefault=*/false),
            text("status", "xa", "status"),
            text("status-msg", "", ""),
            boolean("notls", cfg.notls, "No TLS"),
            boolean("debug", false, "debug output"),
            boolean("session", false, "use server session")};
}

Option* find(Options& options, std::string_view name) {
    auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    return it == options.end() ? nullptr : &*it;
}

// Two lines per option, in ascending byte order of the names.
std::string listing(Options options) {
    std::sort(options.begin(), options.end(), [](const Option& a, const Option& b) { return a.name < b.name; });
    std::string out;
    for (const Option& o : options) {
        out += "  -" + o.name + (o.boolean ? "" : " string") + "\n    \t" + o.usage;
        const std::string& d = o.defaultText;
        if (o.showDefault && !d.empty() && d != "0" && d != "false")
            out += " (default " + (o.boolean ? d : quoteText(d)) + ")";
        out += "\n";
    }
    return out;
}

// The text-to-boolean conversion for attached boolean values.
Result<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return makeError("parseBool: parsing " + quoteText(s) + ": invalid syntax");
}

struct ReadResult {
    enum Kind { Done, Help, Failed } kind = Done;
    std::string errorLine;      // set for Failed
    std::size_t wordsFrom = 0;  // where the words behind the options begin
};

// Reads options from the front of args until the first word that is not one.
ReadResult readOptions(Options& options, const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.empty() || arg == "-" || arg[0] != '-') break;  // first non-option word
        if (arg == "--") return {ReadResult::Done, {}, i + 1};  // terminator, dropped
        ++i;

        std::string_view rest(arg);
        rest.remove_prefix(rest.size() > 1 && rest[1] == '-' ? 2 : 1);
        if (rest.front() == '-' || rest.front() == '=') return {ReadResult::Failed, "bad flag syntax: " + arg};

        const auto eq = rest.find('=');
        const std::string name(rest.substr(0, eq));
        const std::optional<std::string_view> value =
            eq == std::string_view::npos ? std::nullopt : std::optional(rest.substr(eq + 1));

        Option* opt = find(options, name);
        if (opt == nullptr) {
            if (name == "h" || name == "help") return {ReadResult::Help, {}, 0};
            return {ReadResult::Failed, "flag provided but not defined: -" + name};
        }
        if (opt->boolean) {
            // Never the next word: a boolean is switched off only as -name=false.
            auto b = value ? parseBool(*value) : Result<bool>(true);
            if (!b) {
                return {ReadResult::Failed,
                        "invalid boolean value " + quoteText(*value) + " for -" + name + ": " + b.errorText()};
            }
            opt->on = *b;
        } else if (value) {
            opt->text = std::string(*value);
        } else if (i < args.size()) {
            opt->text = args[i++];  // taken whatever it looks like
        } else {
            return {ReadResult::Failed, "flag needs an argument: -" + name};
        }
    }
    return {ReadResult::Done, {}, i};
}

}  // namespace

std::string usageText(const config::cfgStruct& cfg) { return std::string(kUsageHead) + listing(defineOptions(cfg)); }

ParseOutcome parseOptions(const config::cfgStruct& cfg, const std::vector<std::string>& args) {
    Options options = defineOptions(cfg);
    const ReadResult read = readOptions(options, args);

    ParseOutcome out;
    xmpp::SessionOptions& o = out.options;
    o.server = find(options, "server")->text;
    o.username = find(options, "username")->text;
    o.password = find(options, "password")->text;
    o.notls = find(options, "notls")->on;
    o.debug = find(options, "debug")->on;
    o.session = find(options, "session")->on;
    o.status = find(options, "status")->text;
    o.statusMessage = find(options, "status-msg")->text;

    if (read.kind != ReadResult::Done) {
        out.kind = ParseOutcome::Usage;
        out.errorLine = read.errorLine;
        return out;
    }
    out.words.assign(args.begin() + static_cast<std::ptrdiff_t>(read.wordsFrom), args.end());

    if (o.username.empty() != o.password.empty()) {
        out.kind = ParseOutcome::Usage;  // incomplete credentials: the usage text alone
    } else if (o.username.empty() && o.debug) {
        out.notice = std::string(kAnonymousNotice);
    }
    return out;
}

std::optional<Words> pickWords(const std::vector<std::string>& words, const std::string& dest) {
    if (words.empty()) return std::nullopt;
    if (words.size() == 2) return Words{words[0], words[1]};
    return Words{dest, words[0]};
}

}  // namespace nw::cli
