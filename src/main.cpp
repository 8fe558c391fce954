// nudgewire: delivers one alert to an XMPP address and ends.
//
// The run: read nudgewire.ini beside the invocation path, read the options,
// pick recipient and text from the words behind them, open the session, then
// run a receive loop and a send task side by side for one second, and end
// with a status that says whether the alert went out on a live session.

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
#include "util/random.h"
#include "xmpp/stanzas.h"
#include "xmpp/transport.h"
#include "xmpp/window.h"

namespace {

using nw::xmpp::XmppSession;

// Shared by the main task and the two tasks. Never destroyed: the process
// ends with _exit while the tasks may still be using it.
struct RunState {
    std::mutex outMutex;  // whole lines on stdout; held across the final exit

    std::mutex m;
    std::condition_variable sendFinished;
    nw::xmpp::WindowLog log;  // guarded by m
};

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nothing more can be done
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void printLine(RunState& st, const std::string& text) {
    std::lock_guard<std::mutex> lock(st.outMutex);
    writeAll(1, text + "\n");
}

[[noreturn]] void endProcess(RunState* st, int status) {
    if (st) st->outMutex.lock();  // no line is cut in half, none follows
    _exit(status);
}

[[noreturn]] void usage(const nw::config::cfgStruct& cfg, const std::string& errorLine) {
    std::string text;
    if (!errorLine.empty()) text = errorLine + "\n";
    text += nw::cli::usageText(cfg);
    writeAll(2, text);
    endProcess(nullptr, 2);
}

// The receive loop: prints every receive error as one line. A lasting reader
// failure (the stream or the connection ended) is printed once; reading then
// stops, since every further call would fail again at once.
void jabberReader(XmppSession* talk, RunState* st) {
    for (;;) {
        auto next = nw::xmpp::receiveNext(*talk);
        if (!next) {
            printLine(*st, next.errorText());
            if (!talk->reader->failed()) continue;
            std::lock_guard<std::mutex> lock(st->m);
            st->log.sessionEnded = true;
            return;
        }
        if (auto* e = std::get_if<nw::xmpp::StreamError>(&*next)) {
            printLine(*st, nw::xmpp::streamErrorLine(*e));
            std::lock_guard<std::mutex> lock(st->m);
            st->log.sessionEnded = true;
            continue;
        }
        if (auto* msg = std::get_if<nw::xmpp::IncomingMessage>(&*next); msg && msg->type == "error") {
            std::lock_guard<std::mutex> lock(st->m);
            st->log.bounces.push_back({msg->id, msg->errorCondition, msg->errorText});
        }
    }
}

void sendTask(XmppSession* talk, nw::xmpp::ChatMessage message, std::string id, RunState* st) {
    auto status = nw::xmpp::sendChat(*talk, message, id);
    std::lock_guard<std::mutex> lock(st->m);
    st->log.sendStatus = std::move(status);
    st->log.sendFinished = true;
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

    auto loaded = nw::config::cfgRead("nudgewire.ini", argc > 0 ? argv[0] : nullptr);
    writeAll(1, loaded.warning);
    if (!loaded.cfg) {
        writeAll(1, "Fail to read file: " + loaded.cfg.errorText());
        endProcess(nullptr, 1);
    }
    nw::config::cfgStruct cfg = std::move(*loaded.cfg);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    nw::cli::ParseOutcome parsed = nw::cli::parseOptions(cfg, args);
    if (parsed.kind == nw::cli::ParseOutcome::Usage) usage(cfg, parsed.errorLine);
    // Recipient and text from the words behind the options; without any,
    // there is nothing to send.
    const auto words = nw::cli::pickWords(parsed.words, cfg.dest);
    if (!words) usage(cfg, "");
    if (!parsed.notice.empty()) writeAll(2, parsed.notice);

    // The id goes with the alert so that a bounce can be matched to it; without
    // one the alert is not sent at all.
    const auto messageId = nw::newRandomId();
    if (!messageId) {
        writeAll(1, "alert not sent: no message id: " + messageId.errorText() + "\n");
        endProcess(nullptr, 1);
    }

    // Standard error is not buffered: each block shows as it is read.
    const nw::xmpp::Echo echo = [](std::string_view block) { writeAll(2, std::string(block) + "\n"); };
    auto opened = nw::xmpp::openSession(parsed.options, echo);
    if (!opened) {
        if (opened.error().kind == nw::Error::Kind::NoRandom) {
            writeAll(2, opened.errorText() + "\n");
            endProcess(nullptr, 2);
        }
        writeAll(1, opened.errorText() + "\n");
        endProcess(nullptr, 1);
    }

    auto* talk = new XmppSession(std::move(opened).value());
    auto* st = new RunState;

    std::thread(jabberReader, talk, st).detach();
    std::thread(sendTask, talk, nw::xmpp::ChatMessage{words->recipient, "chat", words->text}, *messageId, st)
        .detach();

    std::this_thread::sleep_for(nw::xmpp::kWindow);

    // The window is over: the verdict on what the tasks saw.
    std::unique_lock<std::mutex> lock(st->m);
    st->sendFinished.wait_for(lock, nw::xmpp::kSendGrace, [&] { return st->log.sendFinished; });
    const nw::xmpp::Verdict v = nw::xmpp::verdict(st->log, *messageId);
    lock.unlock();
    if (!v.line.empty()) printLine(*st, v.line);
    endProcess(st, v.status);
}
