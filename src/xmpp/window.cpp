#include "xmpp/window.h"

#include "util/duration.h"
#include "util/text.h"
#include "xmpp/room.h"

namespace nw::xmpp {

namespace {

// "<lead><condition> (<text>)" for a bounce: "error" stands for a missing
// condition, and the text part is there only when there is one.
std::string refusalLine(const char* lead, const std::string& condition, const std::string& text) {
    std::string line = lead + (condition.empty() ? std::string("error") : cutText(condition));
    if (!text.empty()) line += " (" + cutText(text) + ")";
    return line;
}

std::string kept(const std::string& text) { return text.substr(0, kKeptTextBytes); }

}  // namespace

void noteIncoming(WindowLog& log, const Incoming& in, const Watch& watch) {
    const std::string& messageId = watch.messageId;
    if (const auto* m = std::get_if<IncomingMessage>(&in); m && m->type == "groupchat") {
        if (!watch.occupant.empty() && (m->id == messageId || m->originId == messageId) &&
            sameOccupant(m->from, watch.occupant))
            log.reflected = true;
    } else if (m && m->type == "error") {
        if (m->id != messageId) {
            ++log.otherBounces;
        } else if (log.bounces.size() < kMaxBounces) {
            log.bounces.push_back({kept(m->errorCondition), kept(m->errorText)});
        }
    } else if (const auto* p = std::get_if<IncomingPresence>(&in); p && p->type == "error") {
        if (log.presenceBounces.size() < kMaxPresenceBounces)
            log.presenceBounces.push_back({kept(p->from), kept(p->errorCondition), kept(p->errorText)});
    } else if (const auto* e = std::get_if<StreamError>(&in)) {
        noteSessionEnd(log, streamErrorLine(*e));
    }
}

void noteSessionEnd(WindowLog& log, std::string line) {
    if (log.sessionEnded) return;
    log.sessionEnded = true;
    log.endLine = std::move(line);
}

bool settled(const WindowLog& log) {
    return log.reflected || !log.bounces.empty() || log.sessionEnded || (log.sendFinished && !log.sendStatus);
}

Verdict verdict(const WindowLog& log, const std::string& self, std::chrono::milliseconds runLimit, bool toRoom) {
    Verdict v;
    if (std::string status = statusLine(log, self); !status.empty()) v.lines.push_back(std::move(status));
    if (log.linesNotShown > 0) v.lines.push_back(std::to_string(log.linesNotShown) + " more receive errors not shown");
    if (log.sessionEnded) v.lines.push_back(log.endLine);

    // The alert's own outcome, when there is one, ends the run; otherwise
    // the end of the session does, where it ended.
    auto ends = [&](std::string line) {
        v.status = 1;
        v.lines.push_back(std::move(line));
        return v;
    };
    // A write still waiting at the run's deadline fails with a time-out of its own.
    if (!log.sendFinished || (!log.sendStatus && log.sendStatus.error().timedOut()))
        return ends("alert not sent: the message could not be written within " + durationText(runLimit));
    if (!log.sendStatus) return ends("alert not sent: " + log.sendStatus.error().text);
    if (!log.bounces.empty()) {
        const Bounce& b = log.bounces.front();
        return ends(refusalLine(toRoom ? "alert refused by the room: " : "alert refused by the server: ", b.condition,
                                b.text));
    }
    if (log.sessionEnded) {
        v.status = 1;
        return v;
    }
    if (toRoom && !log.reflected) return ends("the room did not confirm the alert");
    return v;
}

namespace {

bool sameAddressPart(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view bareAddress(std::string_view jid) { return jid.substr(0, jid.find('/')); }

// Whether a presence bounce from `from` is about the run's own presence.
bool fromOwnSide(std::string_view from, std::string_view self) {
    const std::string_view bare = bareAddress(from);
    if (bare.find('@') == std::string_view::npos) return true;  // no from, or a server
    return !self.empty() && sameAddressPart(bare, bareAddress(self));
}

}  // namespace

std::string statusLine(const WindowLog& log, const std::string& self) {
    for (const auto& b : log.presenceBounces) {
        if (!fromOwnSide(b.from, self)) continue;
        return refusalLine("status not set: ", b.condition, b.text);
    }
    return "";
}

std::string streamErrorLine(const StreamError& error) {
    std::string line = "session ended by the server";
    if (!error.condition.empty()) line += ": " + cutText(error.condition);
    if (!error.text.empty()) line += " (" + cutText(error.text) + ")";
    return line;
}

}  // namespace nw::xmpp
