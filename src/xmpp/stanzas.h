// The stanza exchange after login: the alert, and reading what the server
// sends while answering pings.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"
#include "xmpp/session.h"

namespace nw::xmpp {

struct ChatMessage {
    std::string to;
    std::string type;
    std::string body;
};

struct SendOutcome {
    size_t written = 0;
    Result<void> status;
    std::string id;   // the stanza's id, to match a bounce
};

SendOutcome sendChat(XmppSession& session, const ChatMessage& message);

using Incoming = std::variant<IncomingMessage, IncomingPresence, IncomingIq>;
Result<Incoming> receiveNext(XmppSession& session);

// Whether an IQ payload, trimmed of white space, is exactly an XMPP ping
// (single- or double-quoted namespace); other spellings are not answered.
bool isPing(std::string_view payload);

}  // namespace nw::xmpp
