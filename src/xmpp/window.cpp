#include "xmpp/window.h"

#include "util/duration.h"
#include "util/text.h"

namespace nw::xmpp {

namespace {

// "<lead><condition> (<text>)" for a bounce: "error" stands for a missing
// condition, and the text part is there only when there is one.
std::string refusalLine(const char* lead, const std::string& condition, const std::string& text) {
    std::string line = lead + (condition.empty() ? std::string("error") : cutText(condition));
    if (!text.empty()) line += " (" + cutText(text) + ")";
    return line;
}

}  // namespace

Verdict verdict(const WindowLog& log, const std::string& messageId) {
    if (!log.sendFinished)
        return {1, "alert not sent: the message could not be written within " + durationText(kWindow + kSendGrace)};
    if (!log.sendStatus) return {1, "alert not sent: " + log.sendStatus.error().text};
    for (const auto& b : log.bounces) {
        if (b.id != messageId) continue;
        return {1, refusalLine("alert refused by the server: ", b.condition, b.text)};
    }
    // The receive loop has already said how the session ended.
    if (log.sessionEnded) return {1, ""};
    return {0, ""};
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
