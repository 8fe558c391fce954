// nudgewire: delivers one alert to an XMPP address and ends.
//
// The run: read nudgewire.ini beside the invocation path, read the options,
// pick recipient and text from the words behind them, open the session, then
// run a receive loop and a send task side by side for one second, and end
// with a status that says whether the alert went out on a live session.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/recipient.h"
#include "config/config.h"
#include "run/output.h"
#include "run/process.h"
#include "run/tasks.h"
#include "transport/srv.h"
#include "util/duration.h"
#include "util/random.h"
#include "util/thread.h"
#include "xmpp/opening.h"
#include "xmpp/room.h"
#include "xmpp/window.h"

namespace {

using Clock = std::chrono::steady_clock;

// The session opening's time limit: 20 s, or a shorter one in a test build
// of the program, so that time-outs come within seconds there.
constexpr std::chrono::milliseconds openTimeLimit() {
#ifdef NW_TEST_OPEN_TIME_LIMIT_MS
    return std::chrono::milliseconds(NW_TEST_OPEN_TIME_LIMIT_MS);
#else
    return nw::xmpp::kOpenTimeLimit;
#endif
}

// The window: one second, or a shorter one in a test build of the program,
// for the cases that do not depend on the second itself.
constexpr std::chrono::milliseconds windowTime() {
#ifdef NW_TEST_WINDOW_MS
    return std::chrono::milliseconds(NW_TEST_WINDOW_MS);
#else
    return nw::xmpp::kWindow;
#endif
}

// The choice among SRV targets, drawn from `random`. In the test builds of
// the program NW_TEST_SRV_DRAW, when set, fixes every draw to that value (or
// the bound, when smaller), so that an order can be tested.
nw::transport::SrvDraw srvDraw(const nw::RandomSource& random) {
#if defined(NW_TEST_OPEN_TIME_LIMIT_MS) || defined(NW_TEST_WINDOW_MS)
    if (const char* fixed = std::getenv("NW_TEST_SRV_DRAW")) {
        const auto value = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
        return [value](std::uint32_t bound) -> nw::Result<std::uint32_t> { return std::min(value, bound); };
    }
#endif
    return nw::transport::srvDrawFrom(random);
}

// The usage text on standard error, behind the line that says what was wrong.
[[noreturn]] void usage(const nw::config::cfgStruct& cfg, const std::string& errorLine) {
    nw::run::claimEnd();
    std::string text;
    if (!errorLine.empty()) text = errorLine + "\n";
    text += nw::cli::usageText(cfg);
    nw::run::err().put(std::move(text));
    nw::run::endProcess(2);
}

// What the end of the run keeps for leaving a room.
constexpr auto kLeaveTime = std::chrono::milliseconds(200);

[[noreturn]] void notSent(const std::string& why) {
    nw::run::claimEnd();
    nw::run::printLastLine("alert not sent: " + why);
    nw::run::endProcess(1);
}

// A run that cannot get memory, on any of its tasks, ends with one line and
// status 1, unless another task has begun the end already. The line needs no
// memory of its own.
[[noreturn]] void outOfMemory() {
    nw::run::claimEnd();
    nw::run::printLastLineNow("out of memory\n", Clock::now() + std::chrono::milliseconds(200));
    nw::run::endProcess(1);
}

[[noreturn]] void runAlert(int argc, char** argv) {
    using namespace nw;
    // The whole run ends within the opening's limit and the window from
    // here: the write of the alert has what is left of it after the window.
    const auto runLimit = openTimeLimit() + windowTime();
    const auto runStart = Clock::now();
    const Deadline runDeadline{runStart + runLimit, runLimit};
    run::holdStandardDescriptors();
    run::noCoreDumps();
    run::ignoreBrokenPipes();
    // The two streams, made before anything else can use up the memory.
    run::out();
    run::err();
    // Whatever holds the run up past its deadline and the drain, this ends
    // it: a call into a library that never returns, say.
    static const std::string heldUp = "the run did not end within " + durationText(runLimit) + "\n";
    run::endAtTheLatest(runDeadline.when + std::chrono::seconds(1), heldUp);

    // 1. The configuration, before anything else. Neither line gets a line
    // break of its own.
    auto loaded = config::cfgRead("nudgewire.ini", argc > 0 ? argv[0] : nullptr);
    if (!loaded.warning.empty()) run::out().put(loaded.warning);
    if (!loaded.cfg) {
        run::claimEnd();
        run::out().put("Fail to read file: " + loaded.cfg.error().text, run::Output::Kind::Last);
        run::endProcess(1);
    }
    const config::cfgStruct cfg = std::move(*loaded.cfg);

    // 2. The options, and recipient and text from the words behind them;
    // without any, there is nothing to send.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const cli::ParseOutcome parsed = cli::parseOptions(cfg, args);
    if (parsed.kind == cli::ParseOutcome::Usage) usage(cfg, parsed.errorLine);
    const auto words = cli::pickWords(parsed.words, cfg.dest);
    if (!words) usage(cfg, "");
    if (!parsed.notice.empty()) run::err().put(parsed.notice);
    // The recipient: an address as it stands, or an XMPP URI, which may name
    // a room to join; a malformed one goes no further.
    const auto recipient = cli::parseRecipient(words->recipient);
    if (!recipient) {
        run::claimEnd();
        run::printLastLine(recipient.error().text);
        run::endProcess(1);
    }

    // The id goes with the alert so that a bounce can be matched to it; without
    // one the alert is not sent at all.
    const auto messageId = newRandomId();
    if (!messageId) notSent("no message id: " + messageId.error().text);

    // 3. The session. What it draws (the bind id, the nonces, the SRV order)
    // comes as each step needs it; a random source that fails there ends the
    // run with status 2.
    bool randomFailed = false;
    const RandomSource random = [&randomFailed] {
        auto drawn = systemRandom();
        if (!drawn) randomFailed = true;
        return drawn;
    };
    auto opened = xmpp::openSession(parsed.options, {run::debugEcho(), loaded.path, random, srvDraw(random),
                                                     {runStart + openTimeLimit(), openTimeLimit()}});
    auto failedOpening = [&](const Error& e) {
        run::claimEnd();
        if (randomFailed) {
            run::err().put(e.text + "\n");
            run::endProcess(2);
        }
        run::printLastLine(e.text);
        run::endProcess(1);
    };
    if (!opened) failedOpening(opened.error());
    // Held until the process ends.
    auto* talk = new xmpp::XmppSession(std::move(opened).value());
    // The account as the server bound it, or as the settings name it.
    const std::string& self = talk->boundJid.empty() ? parsed.options.username : talk->boundJid;

    // A room is asked what it is and joined within the opening's time, as
    // the run's own occupant under the account's name.
    std::string occupant;
    if (recipient->room) {
        const std::string nick = !recipient->nick.empty()                ? recipient->nick
                                 : self.find('@') != std::string::npos ? self.substr(0, self.find('@'))
                                                                       : std::string("nudgewire");
        auto entered = xmpp::enterRoom(*talk, {recipient->address, nick, recipient->password},
                                       parsed.options.debug ? run::debugEcho() : Echo(), random);
        if (!entered) failedOpening(entered.error());
        occupant = std::move(entered).value();
    }
    // Nothing of the session outlasts the run: no read, no write, no wait
    // for a writer's turn.
    talk->connection->setDeadline(runDeadline);

    // 4, 5. The receive task and the send task.
    const xmpp::ChatMessage message{recipient->address, recipient->room ? "groupchat" : "chat", words->text};
    auto window = run::startWindow(*talk, message, {*messageId, occupant});
    if (!window) notSent(window.error().text);

    // 6. The window.
    std::this_thread::sleep_for(windowTime());

    // 7. The verdict on what the tasks saw, once the alert's write has
    // returned (and the room has taken the alert, or refused it) or the run's
    // time is up, with a moment kept to leave the room.
    const bool toRoom = recipient->room;
    const xmpp::WindowLog seen =
        run::windowSeen(**window, toRoom ? runDeadline.when - kLeaveTime : runDeadline.when, toRoom);
    if (toRoom) xmpp::leaveRoom(*talk, occupant);
    const xmpp::Verdict v = xmpp::verdict(seen, self, runLimit, toRoom);
    run::claimEnd();
    for (const std::string& line : v.lines) run::printLastLine(line);
    run::endProcess(v.status);
}

}  // namespace

int main(int argc, char** argv) {
    nw::setOutOfMemoryEnd(outOfMemory);
    try {
        runAlert(argc, argv);
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
}
