// The stanza exchange after login: the alert, and reading what the server
// sends while answering pings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"
#include "xmpp/session.h"

namespace nw::xmpp {

struct ChatMessage {
    std::string to;
    std::string type;  // "chat", or "groupchat" for a room
    std::string body;
};

// Writes the message stanza with the given id (16 hex digits, drawn by the
// caller before anything is sent, so that a bounce can be matched to it). A
// message to a room also carries the id as its origin-id (XEP-0359), by
// which the room's copy of it is known.
Result<void> sendChat(XmppSession& session, const ChatMessage& message, const std::string& id);

// What the run looks at of the stanzas that come in.
struct IncomingMessage {
    std::string type, id;
    std::string errorCondition, errorText;  // of an <error> child, for a bounce
    std::string from;
    std::string originId;  // of an origin-id child (urn:xmpp:sid:0)
};
struct IncomingPresence {
    std::string type, from;
    std::string errorCondition, errorText;  // of an <error> child, for a bounce
};
struct IncomingIq {
    std::string id, from;
    std::string payload;  // the content exactly as received
};
// From its children in the stream-errors namespace.
struct StreamError {
    std::string condition, text;
};

// A stream error ends the session; it is handed out so that the user learns
// why, before the end of input that follows it.
using Incoming = std::variant<IncomingMessage, IncomingPresence, IncomingIq, StreamError>;
Result<Incoming> receiveNext(XmppSession& session);

// What a top-level element is to the receive loop; nothing for the elements
// of the login (features, TLS, SASL, bind) and for stanza errors.
std::optional<Incoming> incomingFrom(xml::XmlNode&& element);

// Whether an IQ payload, trimmed of white space, is exactly an XMPP ping
// (single- or double-quoted namespace); other spellings are not answered.
bool isPing(std::string_view payload);

// The answer to a ping from `from` with `id`, in one write.
Result<void> answerPing(XmppSession& session, const std::string& from, const std::string& id);

}  // namespace nw::xmpp
