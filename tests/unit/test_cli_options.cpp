// Reading the command-line options, the credential check, the usage text,
// the words behind the options, and the on/off words of the command line next
// to those of the configuration file.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "config/config.h"

namespace {

using nw::cli::ParseOutcome;
using nw::config::cfgStruct;
using nw::SessionOptions;

const cfgStruct kFull{"cfg.example.net:5223", "alice@example.org", "s3cret", "bob@example.org", false};
const cfgStruct kFullNoTls{"cfg.example.net:5223", "alice@example.org", "s3cret", "bob@example.org", true};
const cfgStruct kEmpty{};
const cfgStruct kUserOnly{"", "alice@example.org", "", "", false};
const cfgStruct kPasswordOnly{"", "", "s3cret", "", false};

const char kNotice[] = "no username or password were given; attempting ANONYMOUS auth\n";

const std::string kEmptyListing =
    "usage: nudgewire [options] [recipient] text\n"
    "  -debug\n"
    "    \tdebug output\n"
    "  -notls\n"
    "    \tNo TLS\n"
    "  -password string\n"
    "    \tpassword\n"
    "  -server string\n"
    "    \tserver\n"
    "  -session\n"
    "    \tuse server session\n"
    "  -status string\n"
    "    \tstatus (default \"xa\")\n"
    "  -status-msg string\n"
    "    \tstatus message\n"
    "  -username string\n"
    "    \tusername\n";

std::string describe(const SessionOptions& o) {
    std::ostringstream s;
    s << "server=[" << o.server << "] username=[" << o.username << "] password=[" << o.password
      << "] notls=" << o.notls << " debug=" << o.debug << " session=" << o.session << " status=[" << o.status
      << "] statusMessage=[" << o.statusMessage << "]";
    return s.str();
}

SessionOptions fromConfig(const cfgStruct& cfg) {
    SessionOptions o;
    o.server = cfg.srv;
    o.username = cfg.usr;
    o.password = cfg.pwd;
    o.notls = cfg.notls;
    return o;
}

using Change = std::function<void(SessionOptions&)>;
const Change kUnchanged = [](SessionOptions&) {};

struct OptionCase {
    const char* what;
    const cfgStruct& cfg;
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string errorLine;
    Change change;           // applied to the configured values; checked for Ok outcomes
    std::string notice = {};
};

TEST(CliOptions, ReadingRulesErrorsAndCredentials) {
    const auto Ok = ParseOutcome::Ok;
    const auto Usage = ParseOutcome::Usage;
    const OptionCase cases[] = {
        // What the session gets.
        {"no options", kFull, {}, Ok, "", kUnchanged},
        {"message word only", kFull, {"hello -debug"}, Ok, "", kUnchanged},
        {"--server with separate value", kFull, {"--server", "x:5222", "msg"}, Ok, "", [](auto& o) { o.server = "x:5222"; }},
        {"-server= attached", kFull, {"-server=x:5222"}, Ok, "", [](auto& o) { o.server = "x:5222"; }},
        {"-server= empty value", kFull, {"-server="}, Ok, "", [](auto& o) { o.server = ""; }},
        {"text option takes an option-like word", kFull, {"-server", "-debug"}, Ok, "", [](auto& o) { o.server = "-debug"; }},
        {"value keeps further =", kFull, {"-status-msg=a=b="}, Ok, "", [](auto& o) { o.statusMessage = "a=b="; }},
        {"status and status-msg", kFull, {"-status", "dnd", "--status-msg", "in a meeting"}, Ok, "",
         [](auto& o) { o.status = "dnd"; o.statusMessage = "in a meeting"; }},
        {"last occurrence counts", kFull, {"-server", "a", "-server=b", "-debug", "-debug=false"}, Ok, "",
         [](auto& o) { o.server = "b"; }},
        {"boolean never takes the next word", kFull, {"-debug", "false", "-session"}, Ok, "", [](auto& o) { o.debug = true; }},
        {"boolean attached on words", kFull, {"-debug=t", "-session=True", "-notls=1"}, Ok, "",
         [](auto& o) { o.debug = o.session = o.notls = true; }},
        {"-notls=false over configured on", kFullNoTls, {"-notls=false"}, Ok, "", [](auto& o) { o.notls = false; }},
        {"-notls=0", kFullNoTls, {"-notls=0"}, Ok, "", [](auto& o) { o.notls = false; }},
        {"-notls=F", kFullNoTls, {"-notls=F"}, Ok, "", [](auto& o) { o.notls = false; }},
        {"-notls=FALSE", kFullNoTls, {"-notls=FALSE"}, Ok, "", [](auto& o) { o.notls = false; }},
        {"bare -notls stays on", kFullNoTls, {"-notls"}, Ok, "", kUnchanged},
        {"lone - ends reading", kFull, {"-", "-debug"}, Ok, "", kUnchanged},
        {"-- ends reading", kFull, {"--", "-debug"}, Ok, "", kUnchanged},
        {"empty word ends reading", kFull, {"", "-debug"}, Ok, "", kUnchanged},
        {"option after a non-option word", kFull, {"-session", "msg", "-debug", "-bogus"}, Ok, "",
         [](auto& o) { o.session = true; }},
        {"credentials from options", kEmpty, {"-username", "carol@example.org", "-password=pw"}, Ok, "",
         [](auto& o) { o.username = "carol@example.org"; o.password = "pw"; }},

        // Credential check.
        {"both empty, debug off: silent", kEmpty, {}, Ok, "", kUnchanged},
        {"both empty, debug on: notice", kEmpty, {"-debug"}, Ok, "", [](auto& o) { o.debug = true; }, kNotice},
        {"complete, debug on: no notice", kFull, {"-debug"}, Ok, "", [](auto& o) { o.debug = true; }},
        {"user without password", kUserOnly, {}, Usage, "", kUnchanged},
        {"user without password, debug on", kUserOnly, {"-debug"}, Usage, "", kUnchanged},
        {"password without user", kPasswordOnly, {}, Usage, "", kUnchanged},
        {"-password= over configured user", kFull, {"-password="}, Usage, "", kUnchanged},
        {"-username on empty config", kEmpty, {"-debug", "-username", "u@x"}, Usage, "", kUnchanged},

        // Help requests: the usage text alone.
        {"-h", kFull, {"-h"}, Usage, "", kUnchanged},
        {"--h", kFull, {"--h"}, Usage, "", kUnchanged},
        {"-help", kFull, {"-help"}, Usage, "", kUnchanged},
        {"--help", kFull, {"--help"}, Usage, "", kUnchanged},
        {"-h=1", kFull, {"-h=1"}, Usage, "", kUnchanged},
        {"--help=x", kFull, {"--help=x"}, Usage, "", kUnchanged},
        {"help after options", kEmpty, {"-debug", "-h", "-bogus"}, Usage, "", kUnchanged},
        {"-H is not help", kFull, {"-H"}, Usage, "flag provided but not defined: -H", kUnchanged},

        // Errors.
        {"---x", kFull, {"---x"}, Usage, "bad flag syntax: ---x", kUnchanged},
        {"-=x", kFull, {"-=x"}, Usage, "bad flag syntax: -=x", kUnchanged},
        {"--=x", kFull, {"--=x"}, Usage, "bad flag syntax: --=x", kUnchanged},
        {"---", kFull, {"---"}, Usage, "bad flag syntax: ---", kUnchanged},
        {"-Debug", kFull, {"-Debug"}, Usage, "flag provided but not defined: -Debug", kUnchanged},
        {"attached value cut off", kFull, {"--bogus=1"}, Usage, "flag provided but not defined: -bogus", kUnchanged},
        {"-5 degrees", kFull, {"-5 degrees"}, Usage, "flag provided but not defined: -5 degrees", kUnchanged},
        {"first error stops reading", kFull, {"-bogus", "-h"}, Usage, "flag provided but not defined: -bogus", kUnchanged},
        {"error before credential check", kUserOnly, {"-nope"}, Usage, "flag provided but not defined: -nope", kUnchanged},
        {"-debug=yes", kFull, {"-debug=yes"}, Usage,
         "invalid boolean value \"yes\" for -debug: parseBool: parsing \"yes\": invalid syntax", kUnchanged},
        {"-debug=", kFull, {"-debug="}, Usage,
         "invalid boolean value \"\" for -debug: parseBool: parsing \"\": invalid syntax", kUnchanged},
        {"-debug=on", kFull, {"-debug=on"}, Usage,
         "invalid boolean value \"on\" for -debug: parseBool: parsing \"on\": invalid syntax", kUnchanged},
        {"boolean value shown quoted", kFull, {"--notls=a\"\tb"}, Usage,
         "invalid boolean value \"a\\\"\\tb\" for -notls: parseBool: parsing \"a\\\"\\tb\": invalid syntax", kUnchanged},
        {"-server last", kFull, {"-debug", "-server"}, Usage, "flag needs an argument: -server", kUnchanged},
        {"--status-msg last", kEmpty, {"--status-msg"}, Usage, "flag needs an argument: -status-msg", kUnchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ParseOutcome got = nw::cli::parseOptions(c.cfg, c.args);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.errorLine, c.errorLine);
        EXPECT_EQ(got.notice, c.notice);
        if (c.kind == ParseOutcome::Ok) {
            SessionOptions want = fromConfig(c.cfg);
            c.change(want);
            EXPECT_EQ(describe(got.options), describe(want));
        }
    }
}

TEST(CliUsage, EmptyConfigurationListing) { EXPECT_EQ(nw::cli::usageText(kEmpty), kEmptyListing); }

TEST(CliUsage, ConfiguredListing) {
    const std::string want =
        "usage: nudgewire [options] [recipient] text\n"
        "  -debug\n"
        "    \tdebug output\n"
        "  -notls\n"
        "    \tNo TLS (default true)\n"
        "  -password string\n"
        "    \tpassword\n"
        "  -server string\n"
        "    \tserver (default \"cfg.example.net:5223\")\n"
        "  -session\n"
        "    \tuse server session\n"
        "  -status string\n"
        "    \tstatus (default \"xa\")\n"
        "  -status-msg string\n"
        "    \tstatus message\n"
        "  -username string\n"
        "    \tusername (default \"alice@example.org\")\n";
    EXPECT_EQ(nw::cli::usageText(kFullNoTls), want);
}

TEST(CliUsage, DefaultNotes) {
    const struct {
        const char* what;
        cfgStruct cfg;
        std::string serverLine;
        std::string usernameLine;
    } cases[] = {
        {"quote and non-printable in default", {"a\"b\\c\xc2\xa0", "\xff", "pw", "", false},
         "    \tserver (default \"a\\\"b\\\\c\\u00a0\")\n", "    \tusername (default \"\\xff\")\n"},
        {"\"0\" and \"false\" show no note", {"0", "false", "pw", "", false}, "    \tserver\n", "    \tusername\n"},
        {"other texts do", {"00", "False", "", "", false}, "    \tserver (default \"00\")\n",
         "    \tusername (default \"False\")\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = nw::cli::usageText(c.cfg);
        EXPECT_NE(text.find("  -server string\n" + c.serverLine), std::string::npos) << text;
        EXPECT_NE(text.find("  -username string\n" + c.usernameLine), std::string::npos) << text;
        EXPECT_NE(text.find("  -password string\n    \tpassword\n"), std::string::npos) << text;
    }
}

TEST(CliOptions, WordsBehindTheOptions) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> words;
    } cases[] = {
        {{}, {}},
        {{"text"}, {"text"}},
        {{"-status", "dnd", "disk full"}, {"disk full"}},
        {{"-debug", "bob@x", "disk full"}, {"bob@x", "disk full"}},
        {{"-debug"}, {}},
        {{"-notls", "--"}, {}},
        {{"--", "-5 degrees"}, {"-5 degrees"}},
        {{"-server", "-debug", "t"}, {"t"}},
        {{"-", "-debug"}, {"-", "-debug"}},
        {{"", "-debug"}, {"", "-debug"}},
        {{"-session", "msg", "-debug", "-bogus"}, {"msg", "-debug", "-bogus"}},
        {{"--", "--", "x"}, {"--", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(nw::cli::parseOptions(kEmpty, c.args).words, c.words);
    }
}

TEST(CliOptions, RecipientAndTextFromTheWords) {
    const struct {
        std::vector<std::string> words;
        std::optional<std::pair<std::string, std::string>> picked;  // recipient, text
    } cases[] = {
        {{}, std::nullopt},
        {{"disk full"}, std::pair<std::string, std::string>{"dest@x", "disk full"}},
        {{"bob@x", "disk full"}, std::pair<std::string, std::string>{"bob@x", "disk full"}},
        {{"one", "two", "three"}, std::pair<std::string, std::string>{"dest@x", "one"}},
        {{""}, std::pair<std::string, std::string>{"dest@x", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const auto got = nw::cli::pickWords(c.words, "dest@x");
        ASSERT_EQ(got.has_value(), c.picked.has_value());
        if (got) {
            EXPECT_EQ(std::make_pair(got->recipient, got->text), *c.picked);
        }
    }
}

// Every on/off word as the configuration's notls reads it and as an attached
// boolean option value (-debug=word) reads it: the file's list is the wider
// one, and neither trims nor folds case.
TEST(FlagWords, FileAndCommandLineEachReadExactlyTheirWords) {
    enum Answer { On, Off, Refused };
    const struct {
        const char* word;
        Answer file;
        Answer commandLine;
    } cases[] = {
        {"1", On, On},          {"t", On, On},           {"T", On, On},          {"TRUE", On, On},
        {"True", On, On},       {"true", On, On},        {"y", On, Refused},     {"ON", On, Refused},
        {"On", On, Refused},    {"on", On, Refused},     {"YES", On, Refused},   {"Yes", On, Refused},
        {"yes", On, Refused},   {"0", Off, Off},         {"f", Off, Off},        {"F", Off, Off},
        {"FALSE", Off, Off},    {"False", Off, Off},     {"false", Off, Off},    {"n", Off, Refused},
        {"NO", Off, Refused},   {"No", Off, Refused},    {"no", Off, Refused},   {"OFF", Off, Refused},
        {"Off", Off, Refused},  {"off", Off, Refused},   {"", Refused, Refused}, {"Y", Refused, Refused},
        {"N", Refused, Refused}, {"oN", Refused, Refused}, {"yES", Refused, Refused}, {"tRUE", Refused, Refused},
        {"fALSE", Refused, Refused}, {"enable", Refused, Refused}, {" 1", Refused, Refused}, {"1 ", Refused, Refused},
        {"on\n", Refused, Refused}, {"2", Refused, Refused}, {"of", Refused, Refused}, {"truee", Refused, Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.word)));
        const auto file = nw::config::parseFlagWord(c.word);
        EXPECT_EQ(!file.has_value() ? Refused : *file ? On : Off, c.file);
        const ParseOutcome option = nw::cli::parseOptions(kEmpty, {std::string("-debug=") + c.word});
        EXPECT_EQ(option.kind != ParseOutcome::Ok ? Refused : option.options.debug ? On : Off, c.commandLine);
    }
}

}  // namespace
