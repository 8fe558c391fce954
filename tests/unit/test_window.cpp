// The verdict at the end of the window, from what the two tasks saw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp/window.h"

namespace nw::xmpp {
namespace {

TEST(Verdict, FromWhatTheTasksSaw) {
    // The grace text names the window and the grace time together.
    static_assert(kWindow + kSendGrace == std::chrono::milliseconds(21000));
    const std::string id = "00c0ffee00c0ffee";
    WindowLog written;
    written.sendFinished = true;
    auto with = [&](auto change) {
        WindowLog log = written;
        change(log);
        return log;
    };
    std::string tabs66;  // 66 tabs made U+FFFD: 198 bytes
    for (int i = 0; i < 66; ++i) tabs66 += "\xEF\xBF\xBD";
    const struct {
        const char* what;
        WindowLog log;
        Verdict want;
    } cases[] = {
        {"written, session lasted, no bounce", written, {0, ""}},
        {"write not finished within the grace time", WindowLog{},
         {1, "alert not sent: the message could not be written within 21 seconds"}},
        {"write failed", with([](WindowLog& l) { l.sendStatus = makeError("write to 127.0.0.1:5222: Broken pipe"); }),
         {1, "alert not sent: write to 127.0.0.1:5222: Broken pipe"}},
        {"bounced with condition and text",
         with([&](WindowLog& l) { l.bounces = {{"other", "x", ""}, {id, "service-unavailable", "gone"}}; }),
         {1, "alert refused by the server: service-unavailable (gone)"}},
        {"bounced with long texts, each cut",
         with([&](WindowLog& l) { l.bounces = {{id, std::string(250, 'c'), std::string(100000, '\t')}}; }),
         {1, "alert refused by the server: " + std::string(200, 'c') + "\xE2\x80\xA6 (" + tabs66 + "\xE2\x80\xA6)"}},
        {"bounced without a condition", with([&](WindowLog& l) { l.bounces = {{id, "", ""}}; }),
         {1, "alert refused by the server: error"}},
        {"a bounce of another message", with([](WindowLog& l) { l.bounces = {{"other", "x", "y"}}; }), {0, ""}},
        {"stream error or end of input in the window", with([](WindowLog& l) { l.sessionEnded = true; }),
         {1, ""}},
        {"write failed on a session that ended",
         with([](WindowLog& l) {
             l.sendStatus = makeError("tls: use of closed connection");
             l.sessionEnded = true;
         }),
         {1, "alert not sent: tls: use of closed connection"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Verdict v = verdict(c.log, id);
        EXPECT_EQ(v.status, c.want.status);
        EXPECT_EQ(v.line, c.want.line);
    }
}

// Which presence bounces are about the run's own presence, and the line.
TEST(StatusLine, OwnPresenceBouncesOnly) {
    const std::string self = "juliet@example.com/r1";
    const struct {
        const char* what;
        std::vector<PresenceBounce> bounces;
        std::string line;
    } cases[] = {
        {"none", {}, ""},
        {"without a from", {{"", "bad-request", "Invalid value of show"}}, "status not set: bad-request (Invalid value of show)"},
        {"from the server", {{"example.com", "bad-request", ""}}, "status not set: bad-request"},
        {"from the account, another resource, other case", {{"Juliet@Example.COM/r2", "", ""}}, "status not set: error"},
        {"a contact's, then the run's own",
         {{"carol@example.com/x", "remote-server-not-found", ""}, {"juliet@example.com", "not-allowed", "no"}},
         "status not set: not-allowed (no)"},
        {"a contact's alone", {{"carol@example.com", "remote-server-not-found", ""}}, ""},
        {"a longer address that begins like the account", {{"juliet@example.com.evil", "bad-request", ""}}, ""},
        {"a long condition, cut", {{"", std::string(250, 'c'), ""}}, "status not set: " + std::string(200, 'c') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowLog log;
        log.presenceBounces = c.bounces;
        EXPECT_EQ(statusLine(log, self), c.line);
    }
    // An anonymous run whose server bound nothing knows only bounces without an account.
    WindowLog log;
    log.presenceBounces = {{"juliet@example.com", "bad-request", ""}};
    EXPECT_EQ(statusLine(log, ""), "");
}

TEST(StreamErrorLine, ConditionAndText) {
    const struct {
        StreamError e;
        std::string line;
    } cases[] = {
        {{"policy-violation", "XML stanza is too big"}, "session ended by the server: policy-violation (XML stanza is too big)"},
        {{"system-shutdown", ""}, "session ended by the server: system-shutdown"},
        {{"", "bye"}, "session ended by the server (bye)"},
        {{"", ""}, "session ended by the server"},
        // The server's texts are cut, each on its own, and cannot break the line.
        {{std::string(300, 'c'), std::string(300, 't')},
         "session ended by the server: " + std::string(200, 'c') + "\xE2\x80\xA6 (" + std::string(200, 't') +
             "\xE2\x80\xA6)"},
        {{"conflict", "a\xE2\x80\xA8" "b\x9b"}, "session ended by the server: conflict (a\xEF\xBF\xBD" "b\xEF\xBF\xBD)"},
    };
    for (const auto& c : cases) EXPECT_EQ(streamErrorLine(c.e), c.line);
}

}  // namespace
}  // namespace nw::xmpp
