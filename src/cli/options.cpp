// The eight command-line options: definition with the configuration values as
// defaults, reading, the credential check, the usage text, and the session
// opening built on them.

#include "cli/options.h"

#include "cli/quote.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "util/result.h"

namespace nw::cli {

namespace {

constexpr std::string_view kUsageHead = "usage: example [options]\n";
constexpr std::string_view kAnonymousNotice = "no username or password were given; attempting ANONYMOUS auth\n";

enum class Kind { Text, Boolean };

struct Option {
    std::string name;
    std::string usage;
    Kind kind = Kind::Text;
    std::string text;          // current value of a text option
    bool on = false;           // current value of a boolean option
    std::string defaultText;   // the default as written at definition; never changes
    bool showDefault = true;   // false for the password, whose default is never listed
};

// The text-to-boolean conversion for attached boolean values.
Result<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return makeError("parseBool: parsing " + quoteText(s) + ": invalid syntax");
}

class OptionSet {
public:
    void defineText(std::string name, std::string def, std::string usage, bool showDefault = true) {
        Option o;
        o.name = std::move(name);
        o.usage = std::move(usage);
        o.kind = Kind::Text;
        o.text = def;
        o.defaultText = std::move(def);
        o.showDefault = showDefault;
        options_.push_back(std::move(o));
    }

    void defineBool(std::string name, bool def, std::string usage) {
        Option o;
        o.name = std::move(name);
        o.usage = std::move(usage);
        o.kind = Kind::Boolean;
        o.on = def;
        o.defaultText = def ? "true" : "false";
        options_.push_back(std::move(o));
    }

    Option* find(std::string_view name) {
        for (Option& o : options_)
            if (o.name == name) return &o;
        return nullptr;
    }

    const std::string& text(std::string_view name) const { return get(name).text; }
    bool on(std::string_view name) const { return get(name).on; }

    // Two lines per option, in ascending byte order of the names.
    std::string listing() const {
        std::vector<const Option*> sorted;
        for (const Option& o : options_) sorted.push_back(&o);
        std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
        std::string out;
        for (const Option* o : sorted) {
            out += "  -";
            out += o->name;
            if (o->kind == Kind::Text) out += " string";
            out += "\n    \t";
            out += o->usage;
            out += defaultNote(*o);
            out += "\n";
        }
        return out;
    }

private:
    const Option& get(std::string_view name) const {
        for (const Option& o : options_)
            if (o.name == name) return o;
        std::abort();  // only the names defined in defineOptions are asked for
    }

    static std::string defaultNote(const Option& o) {
        const std::string& d = o.defaultText;
        if (!o.showDefault || d.empty() || d == "0" || d == "false") return {};
        if (o.kind == Kind::Text) return " (default " + quoteText(d) + ")";
        return " (default " + d + ")";
    }

    std::vector<Option> options_;  // in order of definition
};

OptionSet defineOptions(const config::cfgStruct& cfg) {
    OptionSet set;
    set.defineText("server", cfg.srv, "server");
    set.defineText("username", cfg.usr, "username");
    set.defineText("password", cfg.pwd, "password", /*showDefault=*/false);
    set.defineText("status", "xa", "status");
    set.defineText("status-msg", "", "");
    set.defineBool("notls", cfg.notls, "No TLS");
    set.defineBool("debug", false, "debug output");
    set.defineBool("session", false, "use server session");
    return set;
}

struct ReadResult {
    enum Kind { Done, Help, Failed } kind = Done;
    std::string errorLine;  // set for Failed
    std::size_t wordsFrom = 0;  // where the words behind the options begin
};

// Reads options from the front of args until the first word that is not one.
ReadResult readOptions(OptionSet& set, const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.empty() || arg == "-" || arg[0] != '-') break;  // first non-option word
        if (arg == "--") return {ReadResult::Done, {}, i + 1};  // terminator, dropped
        ++i;

        std::string_view rest(arg);
        rest.remove_prefix(rest.size() > 1 && rest[1] == '-' ? 2 : 1);
        if (rest.front() == '-' || rest.front() == '=') return {ReadResult::Failed, "bad flag syntax: " + arg};

        std::string_view name = rest;
        std::optional<std::string_view> value;
        if (auto eq = rest.find('='); eq != std::string_view::npos) {
            name = rest.substr(0, eq);
            value = rest.substr(eq + 1);
        }

        Option* opt = set.find(name);
        if (opt == nullptr) {
            if (name == "h" || name == "help") return {ReadResult::Help, {}};
            return {ReadResult::Failed, "flag provided but not defined: -" + std::string(name)};
        }

        if (opt->kind == Kind::Boolean) {
            if (!value) {
                opt->on = true;
                continue;
            }
            auto b = parseBool(*value);
            if (!b) {
                return {ReadResult::Failed, "invalid boolean value " + quoteText(*value) + " for -" +
                                                std::string(name) + ": " + b.errorText()};
            }
            opt->on = *b;
            continue;
        }

        if (value) {
            opt->text = std::string(*value);
        } else if (i < args.size()) {
            opt->text = args[i++];  // taken whatever it looks like
        } else {
            return {ReadResult::Failed, "flag needs an argument: -" + std::string(name)};
        }
    }
    return {ReadResult::Done, {}, i};
}

}  // namespace

std::string usageText(const config::cfgStruct& cfg) {
    return std::string(kUsageHead) + defineOptions(cfg).listing();
}

ParseOutcome parseOptions(const config::cfgStruct& cfg, const std::vector<std::string>& args) {
    OptionSet set = defineOptions(cfg);
    const ReadResult read = readOptions(set, args);

    ParseOutcome out;
    out.options.server = set.text("server");
    out.options.username = set.text("username");
    out.options.password = set.text("password");
    out.options.notls = set.on("notls");
    out.options.debug = set.on("debug");
    out.options.session = set.on("session");
    out.options.status = set.text("status");
    out.options.statusMessage = set.text("status-msg");

    if (read.kind != ReadResult::Done) {
        out.kind = ParseOutcome::Usage;
        out.errorLine = read.errorLine;
        return out;
    }
    out.words.assign(args.begin() + static_cast<std::ptrdiff_t>(read.wordsFrom), args.end());

    const bool haveUser = !out.options.username.empty();
    const bool havePassword = !out.options.password.empty();
    if (haveUser != havePassword) {
        out.kind = ParseOutcome::Usage;  // incomplete credentials: usage text alone
        return out;
    }
    if (!haveUser && out.options.debug) out.notice = std::string(kAnonymousNotice);
    return out;
}

std::optional<Words> pickWords(const std::vector<std::string>& words, const std::string& dest) {
    if (words.empty()) return std::nullopt;
    if (words.size() == 2) return Words{words[0], words[1]};
    return Words{dest, words[0]};
}

}  // namespace nw::cli
