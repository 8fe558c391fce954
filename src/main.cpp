// nudgewire: delivers one alert to an XMPP address and ends.
//
// The run: read nudgewire.ini beside the invocation path, read the options,
// pick recipient and text from the words behind them, open the session, then
// run a receive loop and a send task side by side for one second, and end
// with a status that says whether the alert went out on a live session.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "config/config.h"
#include "util/random.h"
#include "util/text.h"
#include "util/thread.h"
#include "xmpp/stanzas.h"
#include "xmpp/opening.h"
#include "transport/srv.h"
#include "xmpp/window.h"

namespace {

using nw::xmpp::XmppSession;
using Clock = std::chrono::steady_clock;

// Standard output or standard error. Whatever is put here is written by a
// thread of its own, so that a pipe that nobody reads never holds up the run:
// the run hands its text over and goes on. What has not been written when the
// run ends is dropped; the exit status still tells the outcome.
//
// A text is dropped whole, too, when it would take the stream past the bytes
// the run may write there at all, or past the bytes that may wait at once; the
// last `keptForLast` bytes of the run's share are only for the texts that end
// it, so that the line saying how it ended always has room.
class Output {
public:
    Output(int fd, size_t total, size_t keptForLast) : fd_(fd), total_(total), keptForLast_(keptForLast) {}

    enum class Kind { Ordinary, Last };
    void put(std::string text, Kind kind = Kind::Ordinary) {
        std::lock_guard lock(m_);
        const size_t share = kind == Kind::Last ? total_ : total_ - keptForLast_;
        if (accepted_ + text.size() > share) return;
        if (queued_ + text.size() > kQueueLimit) return;  // a stream that takes nothing loses the rest
        accepted_ += text.size();
        if (!started_) {
            started_ = true;
            // Without a thread of its own the stream is written at once, as
            // an ordinary program does.
            direct_ = !nw::startDetached([this] { run(); }, "the output");
        }
        if (direct_) {
            writeAll(text);
            return;
        }
        queued_ += text.size();
        queue_.push_back(std::move(text));
        cv_.notify_one();
    }

    // Waits until everything put here is written, or until `until`.
    void drain(Clock::time_point until) {
        std::unique_lock lock(m_);
        drained_.wait_until(lock, until, [&] { return queued_ == 0; });
    }

private:
    static constexpr size_t kQueueLimit = size_t{1} << 20;

    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return !queue_.empty(); });
            std::string text = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            writeAll(text);
            lock.lock();
            queued_ -= text.size();
            if (queued_ == 0) drained_.notify_all();
        }
    }

    void writeAll(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a closed pipe, a full disk: the text is lost
            }
            text.remove_prefix(static_cast<size_t>(n));
        }
    }

    const int fd_;
    const size_t total_, keptForLast_;
    std::mutex m_;
    std::condition_variable cv_, drained_;
    std::deque<std::string> queue_;
    size_t accepted_ = 0;  // over the whole run
    size_t queued_ = 0;    // not written yet
    bool started_ = false;
    bool direct_ = false;  // no thread could be started: written by put() itself
};

// No line on standard output is longer than this, its line feed included.
constexpr size_t kLineBytes = 1000;
// What a run writes to standard output at most, and how much of that is kept
// for the lines that end it: the receive loop's last line, the count of lines
// not shown, the verdict.
constexpr size_t kOutBytes = 127 << 10;
constexpr size_t kOutKeptForLast = 3 * kLineBytes;

// Never destroyed: the process ends with _exit while other threads may still
// be using them.
Output& out() {
    static auto* o = new Output(1, kOutBytes, kOutKeptForLast);
    return *o;
}
// Standard error is bounded only by what may wait: the debug echo shows
// everything received.
Output& err() {
    static auto* o = new Output(2, SIZE_MAX, 0);
    return *o;
}

// The debug echo on standard error: each block as it was read, made safe for
// a terminal, and a line feed. Called by whichever task reads, and at the end
// of the run for a character that the last block cut off.
class DebugEcho {
public:
    void block(std::string_view bytes) {
        std::lock_guard lock(m_);
        err().put(filter_.take(bytes) + "\n");
    }
    void end() {
        std::lock_guard lock(m_);
        if (std::string rest = filter_.rest(); !rest.empty()) err().put(rest + "\n");
    }

private:
    std::mutex m_;
    nw::EchoFilter filter_;
};

DebugEcho& debugEcho() {
    static auto* e = new DebugEcho;
    return *e;
}

// How long the end of the run waits for its output to be taken.
constexpr auto kDrainTime = std::chrono::milliseconds(500);

[[noreturn]] void endProcess(int status) {
    debugEcho().end();
    const auto until = Clock::now() + kDrainTime;
    out().drain(until);
    err().drain(until);
    _exit(status);
}

// One line on standard output, at most kLineBytes long. Text that came from
// outside (the server, the configuration) cannot break it or forge another.
void printLine(std::string_view text, Output::Kind kind = Output::Kind::Ordinary) {
    out().put(nw::cutText(text, kLineBytes - 4) + "\n", kind);  // "…" and the line feed: 4 bytes
}
void printLastLine(std::string_view text) { printLine(text, Output::Kind::Last); }

[[noreturn]] void usage(const nw::config::cfgStruct& cfg, const std::string& errorLine) {
    std::string text;
    if (!errorLine.empty()) text = errorLine + "\n";
    text += nw::cli::usageText(cfg);
    err().put(std::move(text));
    endProcess(2);
}

// A descriptor among 0, 1 and 2 that the caller left closed is opened on
// /dev/null, so that no socket or file of the run can take its number and
// receive what is meant for the terminal.
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int got = open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) {
            // A lower one was closed too and took it; that one is now held.
            dup2(got, fd);
            close(got);
        }
    }
}

// The password is in this process's memory: a crash must not write it to a
// core file.
void noCoreDumps() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// What the two tasks of the window share with the main task. Never destroyed.
struct RunState {
    std::mutex m;
    std::condition_variable sendFinished;
    nw::xmpp::WindowLog log;  // guarded by m
};

// Receive-error lines the window prints before it only counts them.
constexpr int kMaxReceiveLines = 100;

// The receive loop: prints each receive error as one line, the first hundred
// of them, and keeps what the verdict needs of what it reads. A stream error
// ends the session, and so does a lasting reader failure (the stream or the
// connection ended), which ends the loop: every further call would fail
// again at once. How the session ended is told by the verdict, among the
// lines that end the run. A read that meets the run's deadline ends the loop
// without a word: the run is ending then.
void jabberReader(XmppSession* talk, RunState* st, std::string messageId) {
    int printed = 0;
    for (;;) {
        auto next = nw::xmpp::receiveNext(*talk);
        if (next) {
            std::lock_guard lock(st->m);
            nw::xmpp::noteIncoming(st->log, *next, messageId);
            continue;
        }
        if (next.error().timedOut()) return;
        if (talk->reader->failed()) {
            std::lock_guard lock(st->m);
            nw::xmpp::noteSessionEnd(st->log, next.error().text);
            return;
        }
        if (printed < kMaxReceiveLines) {
            printLine(next.error().text);
            ++printed;
            continue;
        }
        std::lock_guard lock(st->m);
        ++st->log.linesNotShown;
    }
}

void sendTask(XmppSession* talk, nw::xmpp::ChatMessage message, std::string id, RunState* st) {
    auto status = nw::xmpp::sendChat(*talk, message, id);
    std::lock_guard lock(st->m);
    st->log.sendStatus = std::move(status);
    st->log.sendFinished = true;
    st->sendFinished.notify_all();
}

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

}  // namespace

int main(int argc, char** argv) {
    // The whole run ends within the opening's limit and the window from
    // here: the write of the alert has what is left of it after the window.
    const auto runLimit = openTimeLimit() + windowTime();
    const auto runStart = Clock::now();
    const nw::Deadline runDeadline{runStart + runLimit, runLimit};
    holdStandardDescriptors();
    noCoreDumps();
    // A peer that closes the connection must give a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    // Neither line gets a line break of its own.
    auto loaded = nw::config::cfgRead("nudgewire.ini", argc > 0 ? argv[0] : nullptr);
    if (!loaded.warning.empty()) out().put(loaded.warning);
    if (!loaded.cfg) {
        out().put("Fail to read file: " + loaded.cfg.error().text, Output::Kind::Last);
        endProcess(1);
    }
    nw::config::cfgStruct cfg = std::move(*loaded.cfg);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    nw::cli::ParseOutcome parsed = nw::cli::parseOptions(cfg, args);
    if (parsed.kind == nw::cli::ParseOutcome::Usage) usage(cfg, parsed.errorLine);
    // Recipient and text from the words behind the options; without any,
    // there is nothing to send.
    const auto words = nw::cli::pickWords(parsed.words, cfg.dest);
    if (!words) usage(cfg, "");
    if (!parsed.notice.empty()) err().put(parsed.notice);

    // The id goes with the alert so that a bounce can be matched to it; without
    // one the alert is not sent at all.
    const auto messageId = nw::newRandomId();
    if (!messageId) {
        printLastLine("alert not sent: no message id: " + messageId.error().text);
        endProcess(1);
    }

    const nw::Echo echo = [](std::string_view block) { debugEcho().block(block); };
    // The bind id and SCRAM's nonce are drawn as the opening comes to them;
    // a random source that fails there ends the run with status 2.
    bool randomFailed = false;
    const nw::RandomSource random = [&randomFailed] {
        auto drawn = nw::systemRandom();
        if (!drawn) randomFailed = true;
        return drawn;
    };
    auto opened = nw::xmpp::openSession(
        parsed.options, {echo, loaded.path, random, srvDraw(random), {runStart + openTimeLimit(), openTimeLimit()}});
    if (!opened) {
        if (randomFailed) {
            err().put(opened.error().text + "\n");
            endProcess(2);
        }
        printLastLine(opened.error().text);
        endProcess(1);
    }

    auto* talk = new XmppSession(std::move(opened).value());
    auto* st = new RunState;
    // Nothing of the session outlasts the run: no read, no write, no wait
    // for a writer's turn.
    talk->connection->setDeadline(runDeadline);

    auto started = nw::startDetached([talk, st, id = *messageId] { jabberReader(talk, st, id); }, "the receive loop");
    if (started) {
        started = nw::startDetached(
            [talk, st, id = *messageId, m = nw::xmpp::ChatMessage{words->recipient, "chat", words->text}] {
                sendTask(talk, m, id, st);
            },
            "the alert");
    }
    if (!started) {
        printLastLine("alert not sent: " + started.error().text);
        endProcess(1);
    }

    std::this_thread::sleep_for(windowTime());

    // The window is over: the verdict on what the tasks saw, once the alert's
    // write has returned or the run's time is up.
    std::unique_lock lock(st->m);
    st->sendFinished.wait_until(lock, runDeadline.when, [&] { return st->log.sendFinished; });
    const nw::xmpp::WindowLog seen = st->log;
    lock.unlock();
    // The account as the server bound it, or as the settings name it.
    const std::string& self = talk->boundJid.empty() ? parsed.options.username : talk->boundJid;
    const nw::xmpp::Verdict v = nw::xmpp::verdict(seen, self, runLimit);
    for (const std::string& line : v.lines) printLastLine(line);
    endProcess(v.status);
}
