#include "run/tasks.h"

#include <condition_variable>
#include <mutex>

#include "run/output.h"
#include "util/thread.h"

namespace nw::run {

struct WindowState {
    std::mutex m;
    std::condition_variable changed;  // the log took something in
    xmpp::WindowLog log;              // guarded by m
};

namespace {

// Receive-error lines the window prints before it only counts them.
constexpr int kMaxReceiveLines = 100;

// The receive loop: prints each receive error as one line, the first hundred
// of them, and keeps what the verdict needs of what it reads. A stream error
// ends the session, and so does a lasting reader failure (the stream or the
// connection ended), which ends the loop: every further call would fail
// again at once. How the session ended is told by the verdict, among the
// lines that end the run. A read that meets the run's deadline ends the loop
// without a word: the run is ending then.
void jabberReader(xmpp::XmppSession& talk, WindowState& st, const xmpp::Watch& watch) {
    int printed = 0;
    for (;;) {
        auto next = xmpp::receiveNext(talk);
        if (next) {
            std::lock_guard lock(st.m);
            xmpp::noteIncoming(st.log, *next, watch);
            st.changed.notify_all();
            continue;
        }
        if (next.error().timedOut()) return;
        if (talk.reader->failed()) {
            std::lock_guard lock(st.m);
            xmpp::noteSessionEnd(st.log, next.error().text);
            st.changed.notify_all();
            return;
        }
        if (printed < kMaxReceiveLines) {
            printLine(next.error().text);
            ++printed;
            continue;
        }
        std::lock_guard lock(st.m);
        ++st.log.linesNotShown;
    }
}

void sendTask(xmpp::XmppSession& talk, const xmpp::ChatMessage& message, const std::string& id, WindowState& st) {
    auto status = xmpp::sendChat(talk, message, id);
    std::lock_guard lock(st.m);
    st.log.sendStatus = std::move(status);
    st.log.sendFinished = true;
    st.changed.notify_all();
}

}  // namespace

Result<std::shared_ptr<WindowState>> startWindow(xmpp::XmppSession& talk, xmpp::ChatMessage message,
                                                 xmpp::Watch watch) {
    auto st = std::make_shared<WindowState>();
    NW_TRY(startDetached([&talk, st, watch] { jabberReader(talk, *st, watch); }, "the receive loop"));
    NW_TRY(startDetached([&talk, st, id = watch.messageId, message = std::move(message)] {
        sendTask(talk, message, id, *st);
    }, "the alert"));
    return st;
}

xmpp::WindowLog windowSeen(WindowState& st, Clock::time_point until, bool untilSettled) {
    std::unique_lock lock(st.m);
    st.changed.wait_until(lock, until, [&] {
        return st.log.sendFinished && (!untilSettled || xmpp::settled(st.log));
    });
    return st.log;
}

}  // namespace nw::run
