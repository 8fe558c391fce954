#include "xmpp/window.h"

#include "util/duration.h"
#include "util/text.h"

namespace nw::xmpp {

Verdict verdict(const WindowLog& log, const std::string& messageId) {
    if (!log.sendFinished)
        return {1, "alert not sent: the message could not be written within " + durationText(kWindow + kSendGrace)};
    if (!log.sendStatus) return {1, "alert not sent: " + log.sendStatus.errorText()};
    for (const auto& b : log.bounces) {
        if (b.id != messageId) continue;
        std::string line = "alert refused by the server: " + (b.condition.empty() ? "error" : cutText(b.condition));
        if (!b.text.empty()) line += " (" + cutText(b.text) + ")";
        return {1, line};
    }
    // The receive loop has already said how the session ended.
    if (log.sessionEnded) return {1, ""};
    return {0, ""};
}

std::string streamErrorLine(const StreamError& error) {
    std::string line = "session ended by the server";
    if (!error.condition.empty()) line += ": " + cutText(error.condition);
    if (!error.text.empty()) line += " (" + cutText(error.text) + ")";
    return line;
}

}  // namespace nw::xmpp
