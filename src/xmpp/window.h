// The window after the opening: what its two tasks (the send task and the
// receive loop) saw, and the verdict made of it once the window is over.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/text.h"
#include "xmpp/stanzas.h"

namespace nw::xmpp {

// How long the receive loop runs after the session opened.
inline constexpr std::chrono::milliseconds kWindow{1000};

// What the window keeps at most: the bounces of the alert itself, and the
// presence bounces (a server that sends more within one second is not
// bouncing the one presence the run sent). Of a bounce's texts only the
// start is kept, enough for the line that shows them.
inline constexpr size_t kMaxBounces = 10;
inline constexpr size_t kMaxPresenceBounces = 100;
inline constexpr size_t kKeptTextBytes = 4 * kQuoteLimit;

struct Bounce {
    std::string condition, text;  // of a message of type "error" with the alert's id
};

// A presence of type "error": the server refusing the one the run sent.
struct PresenceBounce {
    std::string from, condition, text;
};

// What the window watches for: the alert by its id, and, for an alert posted
// to a room, the run's own occupant address there, from which the room
// reflects the alert once it has taken it.
struct Watch {
    std::string messageId;
    std::string occupant;  // "room@service/nick"; empty for an alert to an address
};

struct WindowLog {
    bool sendFinished = false;    // the alert's write returned before the run's deadline
    Result<void> sendStatus;      // what it returned
    std::vector<Bounce> bounces;  // the alert's own, the first kMaxBounces
    int otherBounces = 0;         // messages of type "error" for other ids: counted only
    std::vector<PresenceBounce> presenceBounces;  // presences of type "error", the first kMaxPresenceBounces
    bool sessionEnded = false;    // a stream error, or a lasting receive failure
    std::string endLine;          // the line that says how it ended
    int linesNotShown = 0;        // receive-error lines beyond those printed
    bool reflected = false;       // the room sent the alert back: it has taken it
};

// Whether the outcome for an alert posted to a room is known: the room took
// it, refused it, or the session or the write ended first.
bool settled(const WindowLog& log);

// Keeps what the verdict needs of one stanza the receive loop read, within
// the bounds above: a bounce of the alert, a presence bounce, a stream error
// (which ends the session), the room's copy of the alert.
void noteIncoming(WindowLog& log, const Incoming& in, const Watch& watch);

// The session ended with `line` (a stream error, or a lasting failure of the
// reader); only the first end counts.
void noteSessionEnd(WindowLog& log, std::string line);

struct Verdict {
    int status = 0;
    // For standard output, in order: what the run has to report (a presence
    // that was not taken, receive errors not shown, how the session ended),
    // and last the line that ends the run, when there is one.
    std::vector<std::string> lines;
};

// Status 0 only for an alert that was written whole on a session that lasted
// the window and that the server did not bounce, and, posted to a room
// (`toRoom`), that the room reflected. `self` is the account as the server
// bound it (statusLine); `runLimit` the whole run's time limit, which a
// write that never returned is told against.
Verdict verdict(const WindowLog& log, const std::string& self, std::chrono::milliseconds runLimit,
                bool toRoom = false);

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
