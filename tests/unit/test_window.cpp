// The verdict at the end of the window, from what the two tasks saw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp/window.h"

namespace nw::xmpp {

using namespace nw::transport;
using namespace nw::xml;
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

IncomingMessage bounce(std::string id, std::string condition, std::string text) {
    return {"error", std::move(id), std::move(condition), std::move(text), "", ""};
}

// What the tasks saw, fed in as the receive loop reads it, and the verdict:
// the status and the lines in their order, the one that ends the run last.
TEST(Verdict, FromWhatTheTasksSaw) {
    const std::string id = "00c0ffee00c0ffee";
    const std::string self = "juliet@example.com/r1";
    std::string tabs66;  // 66 tabs made U+FFFD: 198 bytes
    for (int i = 0; i < 66; ++i) tabs66 += "\xEF\xBF\xBD";
    const std::string ended = "session ended by the server: system-shutdown";
    struct Case {
        const char* what;
        bool finished = true;
        Result<void> sent;
        std::vector<Incoming> seen;
        std::string lasting;  // a lasting reader failure after what was seen
        int status;
        Lines lines;
    };
    const Case cases[] = {
        {"written, session lasted, no bounce", true, {}, {}, "", 0, {}},
        {"write not finished by the run's deadline", false, {}, {}, "", 1,
         {"alert not sent: the message could not be written within 21 seconds"}},
        {"write timed out at the run's deadline", true, timedOut(), {}, "", 1,
         {"alert not sent: the message could not be written within 21 seconds"}},
        {"write failed", true, makeError("write to 127.0.0.1:5222: Broken pipe"), {}, "", 1,
         {"alert not sent: write to 127.0.0.1:5222: Broken pipe"}},
        {"bounced with condition and text", true, {},
         {bounce("other", "x", ""), bounce(id, "service-unavailable", "gone")}, "", 1,
         {"alert refused by the server: service-unavailable (gone)"}},
        {"bounced with long texts, each cut", true, {}, {bounce(id, std::string(250, 'c'), std::string(100000, '\t'))},
         "", 1, {"alert refused by the server: " + std::string(200, 'c') + "\xE2\x80\xA6 (" + tabs66 + "\xE2\x80\xA6)"}},
        {"bounced without a condition", true, {}, {bounce(id, "", "")}, "", 1, {"alert refused by the server: error"}},
        {"a bounce of another message", true, {}, {bounce("other", "x", "y")}, "", 0, {}},
        {"a stream error in the window, then the end of input", true, {}, {StreamError{"system-shutdown", ""}},
         "EOF", 1, {ended}},
        {"the end of input alone", true, {}, {}, "XML syntax error on line 1: unexpected EOF", 1,
         {"XML syntax error on line 1: unexpected EOF"}},
        {"write failed on a session that ended: the alert's outcome last", true,
         makeError("tls: use of closed connection"), {StreamError{"system-shutdown", ""}}, "", 1,
         {ended, "alert not sent: tls: use of closed connection"}},
        {"the presence refused, then the session ended: the end last", true, {},
         {IncomingPresence{"error", "", "bad-request", ""}, StreamError{"system-shutdown", ""}}, "", 1,
         {"status not set: bad-request", ended}},
        {"the presence refused on a session that lasted", true, {}, {IncomingPresence{"error", "", "bad-request", ""}},
         "", 0, {"status not set: bad-request"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowLog log;
        log.sendFinished = c.finished;
        log.sendStatus = c.sent;
        for (const auto& in : c.seen) noteIncoming(log, in, Watch{id, ""});
        if (!c.lasting.empty()) noteSessionEnd(log, c.lasting);
        const Verdict v = verdict(log, self, 21s);
        EXPECT_EQ(v.status, c.status);
        EXPECT_EQ(v.lines, c.lines);
    }
}

// Whatever the server sends within the window, what the window keeps is
// bounded: bounces of other messages are only counted, the alert's own and
// the presence bounces are kept up to their counts, and of each text only
// what its line can show.
TEST(Verdict, AFloodKeepsLittle) {
    const std::string id = "00c0ffee00c0ffee";
    const std::string big(500 << 10, 'e');
    WindowLog log;
    log.sendFinished = true;
    for (int i = 0; i < 1000; ++i) {
        noteIncoming(log, bounce("other" + std::to_string(i), big, big), Watch{id, ""});
        noteIncoming(log, bounce(id, big, big), Watch{id, ""});
        noteIncoming(log, IncomingPresence{"error", big, big, big}, Watch{id, ""});
    }
    EXPECT_EQ(log.otherBounces, 1000);
    EXPECT_EQ(log.bounces.size(), kMaxBounces);
    EXPECT_EQ(log.presenceBounces.size(), kMaxPresenceBounces);
    size_t kept = 0;
    for (const auto& b : log.bounces) kept += b.condition.size() + b.text.size();
    for (const auto& b : log.presenceBounces) kept += b.from.size() + b.condition.size() + b.text.size();
    EXPECT_LE(kept, (2 * kMaxBounces + 3 * kMaxPresenceBounces) * kKeptTextBytes);
    // The line is the same as from the whole texts.
    const Verdict v = verdict(log, "", 21s);
    ASSERT_FALSE(v.lines.empty());
    EXPECT_EQ(v.lines.back(),
              "alert refused by the server: " + cutText(big) + " (" + cutText(big) + ")");
}

// An alert posted to a room counts only once the room has sent it back from
// the run's own occupant address, by its id or its origin-id.
TEST(Verdict, ARoomTakesTheAlertByReflectingIt) {
    const std::string id = "00c0ffee00c0ffee";
    const std::string occupant = "ops@conference.example.org/alice";
    auto groupchat = [](std::string from, std::string msgId, std::string originId) {
        return IncomingMessage{"groupchat", std::move(msgId), "", "", std::move(from), std::move(originId)};
    };
    struct Case {
        const char* what;
        std::vector<Incoming> seen;
        int status;
        Lines lines;
    };
    const std::string unconfirmed = "the room did not confirm the alert";
    const Case cases[] = {
        {"reflected with its id", {groupchat(occupant, id, "")}, 0, {}},
        {"reflected with its origin-id and an id of the room's", {groupchat(occupant, "room-made", id)}, 0, {}},
        {"the room's address in another case", {groupchat("OPS@Conference.Example.org/alice", id, id)}, 0, {}},
        {"nothing came back", {}, 1, {unconfirmed}},
        {"another occupant's message with the same id", {groupchat("ops@conference.example.org/bob", id, id)}, 1,
         {unconfirmed}},
        {"another nickname in another case", {groupchat("ops@conference.example.org/Alice", id, id)}, 1,
         {unconfirmed}},
        {"the room's own message", {groupchat("ops@conference.example.org", id, id)}, 1, {unconfirmed}},
        {"another message of the run's occupant", {groupchat(occupant, "other", "other")}, 1, {unconfirmed}},
        {"refused by the room",
         {IncomingMessage{"error", id, "forbidden", "Visitors are not allowed to send messages", "", ""}}, 1,
         {"alert refused by the room: forbidden (Visitors are not allowed to send messages)"}},
        {"the session ended before", {StreamError{"system-shutdown", ""}}, 1,
         {"session ended by the server: system-shutdown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowLog log;
        log.sendFinished = true;
        for (const auto& in : c.seen) noteIncoming(log, in, Watch{id, occupant});
        EXPECT_EQ(settled(log), c.lines != Lines{unconfirmed});
        const Verdict v = verdict(log, "alice@example.org/r", 21s, true);
        EXPECT_EQ(v.status, c.status);
        EXPECT_EQ(v.lines, c.lines);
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
