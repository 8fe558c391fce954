#include "xmpp/stanzas.h"

#include "util/space.h"
#include "xml/escape.h"
#include "xmpp/elements.h"

namespace nw::xmpp {

Result<void> sendChat(XmppSession& session, const ChatMessage& message, const std::string& id) {
    std::string stanza = "<message to='" + xml::escapeXml(message.to) + "' type='" + xml::escapeXml(message.type) + "' id='" +
                         id + "' xml:lang='en'><body>" + xml::escapeXml(message.body) + "</body></message>";
    return session.connection->write(stanza);
}

bool isPing(std::string_view payload) {
    std::string_view p = trimWhiteSpace(payload);
    return p == "<ping xmlns='urn:xmpp:ping'/>" || p == "<ping xmlns=\"urn:xmpp:ping\"/>";
}

namespace {

// The condition of an error element (its first child in `ns` other than
// text) and the text of its text child in `ns`.
void conditionAndText(const xml::XmlNode& error, const char* ns, std::string& condition, std::string& text) {
    for (const auto& c : error.children) {
        if (c.name.ns == ns && c.name.local != "text") {
            condition = c.name.local;
            break;
        }
    }
    text = error.childText("text", ns);
}

}  // namespace

std::optional<Incoming> incomingFrom(xml::XmlNode&& e) {
    if (e.name.is(kNsClient, "message")) {
        IncomingMessage m{e.attr("type"), e.attr("id"), {}, {}};
        if (const xml::XmlNode* err = e.child("error")) conditionAndText(*err, kNsStanzas, m.errorCondition, m.errorText);
        return m;
    }
    if (e.name.is(kNsClient, "presence")) {
        IncomingPresence p{e.attr("type"), e.attr("from"), {}, {}};
        if (const xml::XmlNode* err = e.child("error")) conditionAndText(*err, kNsStanzas, p.errorCondition, p.errorText);
        return p;
    }
    if (e.name.is(kNsClient, "iq")) return IncomingIq{e.attr("id"), e.attr("from"), std::move(e.raw)};
    if (e.name.is(kNsStreams, "error")) {
        StreamError s;
        conditionAndText(e, kNsStreamErrors, s.condition, s.text);
        return s;
    }
    return std::nullopt;
}

Result<Incoming> receiveNext(XmppSession& session) {
    while (true) {
        NW_TRY_ASSIGN(xml::XmlNode element, readElement(*session.reader));
        auto in = incomingFrom(std::move(element));
        if (!in) continue;  // nothing to do with the login's elements once the session is open
        if (auto* iq = std::get_if<IncomingIq>(&*in); iq && isPing(iq->payload)) {
            NW_TRY(session.connection->write("<iq type='result' to='" + xml::escapeXml(iq->from) + "' id='" +
                                             xml::escapeXml(iq->id) + "'/>"));
        }
        return std::move(*in);
    }
}

}  // namespace nw::xmpp
