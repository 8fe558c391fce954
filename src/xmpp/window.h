// The window after the opening: what its two tasks (the send task and the
// receive loop) saw, and the verdict made of it once the window is over.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/result.h"
#include "xmpp/stanzas.h"

namespace nw::xmpp {

// How long the receive loop runs after the session opened.
inline constexpr std::chrono::milliseconds kWindow{1000};
// How much longer the run waits, after the window, for a write of the alert
// that has not returned yet.
inline constexpr std::chrono::milliseconds kSendGrace{20000};

struct Bounce {
    std::string id, condition, text;  // of a message of type "error"
};

// A presence of type "error": the server refusing the one the run sent.
struct PresenceBounce {
    std::string from, condition, text;
};

struct WindowLog {
    bool sendFinished = false;    // the alert's write returned within the grace time
    Result<void> sendStatus;      // what it returned
    std::vector<Bounce> bounces;  // messages of type "error" received
    std::vector<PresenceBounce> presenceBounces;  // presences of type "error" received
    bool sessionEnded = false;    // a stream error, or a lasting receive failure
    int linesNotShown = 0;        // receive-error lines beyond those printed
};

struct Verdict {
    int status = 0;
    std::string line;  // one more line for standard output, or ""
};

// Status 0 only for an alert that was written whole on a session that lasted
// the window and that the server did not bounce.
Verdict verdict(const WindowLog& log, const std::string& messageId);

// "status not set: <condition> (<text>)" for the first bounce of the run's own
// presence (one without a from, from a server, or from the account `self`,
// any resource; not a contact's), or "". The text part only when there is
// one; "error" stands for a missing condition. The status is not changed by
// it: the alert went out all the same.
std::string statusLine(const WindowLog& log, const std::string& self);

// "session ended by the server: <condition> (<text>)"; the condition and the
// text part each only when present.
std::string streamErrorLine(const StreamError& error);

}  // namespace nw::xmpp
