// The eight command-line options: definition with the configuration values as
// defaults, reading, the credential check, the usage text, and the words
// behind the options.
#include "cli/options.h"

#include <algorithm>
#include <iterator>

#include "cli/quote.h"
#include "util/flag_words.h"
#include "util/result.h"

namespace nw::cli {

namespace {

constexpr std::string_view kUsageHead = "usage: nudgewire [options] [recipient] text\n";
constexpr std::string_view kAnonymousNotice = "no username or password were given; attempting ANONYMOUS auth\n";

// One option: its name, its usage text and the field it sets. A text option
// has `text`, a boolean one `flag`.
struct Option {
    std::string_view name;
    std::string_view usage;
    std::string SessionOptions::*text = nullptr;
    bool SessionOptions::*flag = nullptr;
    bool listDefault = true;  // false for the password, whose default is never listed

    bool boolean() const { return flag != nullptr; }
};

// In the order of definition.
constexpr Option kOptions[] = {
    {.name = "server", .usage = "server", .text = &SessionOptions::server},
    {.name = "username", .usage = "username", .text = &SessionOptions::username},
    {.name = "password", .usage = "password", .text = &SessionOptions::password, .listDefault = false},
    {.name = "status", .usage = "status", .text = &SessionOptions::status},
    {.name = "status-msg", .usage = "status message", .text = &SessionOptions::statusMessage},
    {.name = "notls", .usage = "No TLS", .flag = &SessionOptions::notls},
    {.name = "debug", .usage = "debug output", .flag = &SessionOptions::debug},
    {.name = "session", .usage = "use server session", .flag = &SessionOptions::session},
};

// The values before anything on the command line is read: the configuration
// for four options, the record's own defaults for the rest.
SessionOptions defaults(const config::cfgStruct& cfg) {
    SessionOptions o;
    o.server = cfg.srv;
    o.username = cfg.usr;
    o.password = cfg.pwd;
    o.notls = cfg.notls;
    return o;
}

const Option* find(std::string_view name) {
    const auto it =
        std::find_if(std::begin(kOptions), std::end(kOptions), [&](const Option& o) { return o.name == name; });
    return it == std::end(kOptions) ? nullptr : &*it;
}

// Two lines per option, in ascending byte order of the names, with the
// defaults as they were before the command line was read.
std::string listing(const SessionOptions& defaults) {
    std::vector<const Option*> sorted;
    for (const Option& o : kOptions) sorted.push_back(&o);
    std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
    std::string out;
    for (const Option* o : sorted) {
        out.append("  -").append(o->name).append(o->boolean() ? "" : " string").append("\n    \t").append(o->usage);
        const std::string d = o->boolean() ? (defaults.*(o->flag) ? "true" : "false") : defaults.*(o->text);
        if (o->listDefault && !d.empty() && d != "0" && d != "false")
            out += " (default " + (o->boolean() ? d : quoteText(d)) + ")";
        out += "\n";
    }
    return out;
}

// The text-to-boolean conversion for attached boolean values.
Result<bool> parseBool(std::string_view s) {
    static constexpr std::string_view on[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view off[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (const auto flag = readFlagWord(s, {on, off})) return *flag;
    return makeError("parseBool: parsing " + quoteText(s) + ": invalid syntax");
}

struct ReadResult {
    enum Kind { Done, Help, Failed } kind = Done;
    std::string errorLine;      // set for Failed
    std::size_t wordsFrom = 0;  // where the words behind the options begin
};

// Reads options from the front of args until the first word that is not one.
ReadResult readOptions(SessionOptions& values, const std::vector<std::string>& args) {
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

        const Option* opt = find(name);
        if (opt == nullptr) {
            if (name == "h" || name == "help") return {ReadResult::Help, {}, 0};
            return {ReadResult::Failed, "flag provided but not defined: -" + name};
        }
        if (opt->boolean()) {
            // Never the next word: a boolean is switched off only as -name=false.
            auto b = value ? parseBool(*value) : Result<bool>(true);
            if (!b) {
                return {ReadResult::Failed,
                        "invalid boolean value " + quoteText(*value) + " for -" + name + ": " + b.error().text};
            }
            values.*(opt->flag) = *b;
        } else if (value) {
            values.*(opt->text) = std::string(*value);
        } else if (i < args.size()) {
            values.*(opt->text) = args[i++];  // taken whatever it looks like
        } else {
            return {ReadResult::Failed, "flag needs an argument: -" + name};
        }
    }
    return {ReadResult::Done, {}, i};
}

}  // namespace

std::string usageText(const config::cfgStruct& cfg) { return std::string(kUsageHead) + listing(defaults(cfg)); }

ParseOutcome parseOptions(const config::cfgStruct& cfg, const std::vector<std::string>& args) {
    ParseOutcome out;
    out.options = defaults(cfg);
    SessionOptions& o = out.options;
    const ReadResult read = readOptions(o, args);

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
