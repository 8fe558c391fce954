#include "xmpp/stanzas.h"

#include "util/space.h"
#include "xml/escape.h"
#include "xmpp/elements.h"

namespace nw::xmpp {

Result<void> sendChat(XmppSession& session, const ChatMessage& message, const std::string& id) {
    std::string stanza = "<message to='" + xml::escapeXml(message.to) + "' type='" + xml::escapeXml(message.type) +
                         "' id='" + id + "' xml:lang='en'><body>" + xml::escapeXml(message.body) + "</body>";
    if (message.type == "groupchat") stanza += std::string("<origin-id xmlns='") + kNsStanzaId + "' id='" + id + "'/>";
    stanza += "</message>";
    return session.connection->write(stanza);
}

Result<void> answerPing(XmppSession& session, const std::string& from, const std::string& id) {
    return session.connection->write("<iq type='result' to='" + xml::escapeXml(from) + "' id='" + xml::escapeXml(id) +
                                     "'/>");
}

bool isPing(std::string_view payload) {
    std::string_view p = trimWhiteSpace(payload);
    return p == "<ping xmlns='urn:xmpp:ping'/>" || p == "<ping xmlns=\"urn:xmpp:ping\"/>";
}

namespace {

ErrorParts stanzaError(const xml::XmlNode& e) {
    const xml::XmlNode* err = e.child("error");
    return err ? errorParts(*err, kNsStanzas, ConditionChild::First) : ErrorParts{};
}

}  // namespace

std::optional<Incoming> incomingFrom(xml::XmlNode&& e) {
    if (e.name.is(kNsClient, "message")) {
        ErrorParts err = stanzaError(e);
        const xml::XmlNode* origin = e.child("origin-id", kNsStanzaId);
        return IncomingMessage{e.attr("type"), e.attr("id"), std::move(err.condition), std::move(err.text),
                               e.attr("from"), origin ? origin->attr("id") : std::string()};
    }
    if (e.name.is(kNsClient, "presence")) {
        ErrorParts err = stanzaError(e);
        return IncomingPresence{e.attr("type"), e.attr("from"), std::move(err.condition), std::move(err.text)};
    }
    if (e.name.is(kNsClient, "iq")) return IncomingIq{e.attr("id"), e.attr("from"), std::move(e.raw)};
    if (e.name.is(kNsStreams, "error")) {
        ErrorParts err = errorParts(e, kNsStreamErrors, ConditionChild::First);
        return StreamError{std::move(err.condition), std::move(err.text)};
    }
    return std::nullopt;
}

Result<Incoming> receiveNext(XmppSession& session) {
    while (true) {
        NW_TRY_ASSIGN(xml::XmlNode element, readElement(*session.reader));
        auto in = incomingFrom(std::move(element));
        if (!in) continue;  // nothing to do with the login's elements once the session is open
        if (auto* iq = std::get_if<IncomingIq>(&*in); iq && isPing(iq->payload)) NW_TRY(answerPing(session, iq->from, iq->id));
        return std::move(*in);
    }
}

}  // namespace nw::xmpp
