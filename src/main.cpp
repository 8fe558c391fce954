// nudgewire: delivers one alert to an XMPP address and ends.
//
// The run: read nudgewire.ini beside the invocation path, pick recipient and
// text from the raw argument list, read the options and open the session, then
// run a receive loop and a send task side by side for one second and end.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "config/config.h"
#include "xmpp/stanzas.h"
#include "xmpp/transport.h"

namespace {

using namespace std::chrono_literals;
using nw::xmpp::XmppSession;

// How long the main task waits, after the one-second window, for a message
// write that has not completed yet.
constexpr auto kSendGrace = 20s;

// Shared by the main task and the two tasks. Never destroyed: the process
// ends with _exit while the tasks may still be using it.
struct RunState {
    std::mutex outMutex;  // whole lines on stdout; held across the final exit

    std::mutex m;
    std::condition_variable sendFinished;
    bool sendDone = false;
    nw::xmpp::SendOutcome sent;

    struct ErrorMessage {
        std::string id, condition, text;
    };
    std::vector<ErrorMessage> errorMessages;  // messages of type "error" seen
};

void printLine(RunState& st, const std::string& text) {
    std::lock_guard<std::mutex> lock(st.outMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void endProcess(RunState* st, int status) {
    if (st) st->outMutex.lock();  // no line is cut in half, none follows
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// The receive loop: prints every receive error as one line. A lasting reader
// failure (the stream or the connection ended) is printed once; reading then
// stops, since every further call would fail again at once.
void jabberReader(XmppSession* talk, RunState* st) {
    for (;;) {
        auto next = nw::xmpp::receiveNext(*talk);
        if (!next) {
            printLine(*st, next.errorText());
            if (talk->reader->failed()) return;
            continue;
        }
        if (auto* msg = std::get_if<nw::xmpp::IncomingMessage>(&*next); msg && msg->type == "error") {
            std::lock_guard<std::mutex> lock(st->m);
            st->errorMessages.push_back({msg->id, msg->errorCondition, msg->errorText});
        }
    }
}

void sendTask(XmppSession* talk, nw::xmpp::ChatMessage message, RunState* st) {
    auto outcome = nw::xmpp::sendChat(*talk, message);
    std::lock_guard<std::mutex> lock(st->m);
    st->sent = std::move(outcome);
    st->sendDone = true;
    st->sendFinished.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes the connection must give a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef NW_TEST_OPEN_TIME_LIMIT_MS
    // Only the test build of the program: time-outs within seconds.
    nw::xmpp::setOpenTimeLimit(std::chrono::milliseconds(NW_TEST_OPEN_TIME_LIMIT_MS));
#endif

    nw::config::cfgStruct cfg = nw::config::cfgRead("nudgewire.ini", argc > 0 ? argv[0] : nullptr);

    // Recipient and text from the raw list, before any option is read.
    if (argc < 2) {
        std::string usage = nw::cli::usageText(cfg);
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        endProcess(nullptr, 2);
    }
    std::string send_remote, send_text;
    if (argc == 3) {
        send_remote = argv[1];
        send_text = argv[2];
    } else {
        send_remote = cfg.dest;
        send_text = argv[1];
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    auto opened = nw::cli::jabberClient(cfg, args);
    if (!opened) endProcess(nullptr, 1);
    std::fflush(stdout);

    auto* talk = new XmppSession(std::move(*opened));
    auto* st = new RunState;

    std::thread(jabberReader, talk, st).detach();
    std::thread(sendTask, talk, nw::xmpp::ChatMessage{send_remote, "chat", send_text}, st).detach();

    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000));

    // The window is over. Make sure the alert actually went out, and that the
    // server did not bounce it.
    std::unique_lock<std::mutex> lock(st->m);
    if (!st->sendFinished.wait_for(lock, kSendGrace, [&] { return st->sendDone; })) {
        lock.unlock();
        printLine(*st, "alert not sent: the message could not be written within 21 seconds");
        endProcess(st, 1);
    }
    if (!st->sent.status.ok()) {
        std::string reason = st->sent.status.errorText();
        lock.unlock();
        printLine(*st, "alert not sent: " + reason);
        endProcess(st, 1);
    }
    for (const auto& e : st->errorMessages) {
        if (!st->sent.id.empty() && e.id == st->sent.id) {
            std::string line = "alert refused by the server: " + (e.condition.empty() ? "error" : e.condition);
            if (!e.text.empty()) line += " (" + e.text + ")";
            lock.unlock();
            printLine(*st, line);
            endProcess(st, 1);
        }
    }
    lock.unlock();
    endProcess(st, 0);
}
