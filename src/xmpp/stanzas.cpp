#include "xmpp/stanzas.h"

#include "xmpp/sasl.h"

namespace nw::xmpp {

Result<void> sendChat(XmppSession& session, const ChatMessage& message, const std::string& id) {
    std::string stanza = "<message to='" + escapeXml(message.to) + "' type='" + escapeXml(message.type) + "' id='" +
                         id + "' xml:lang='en'><body>" + escapeXml(message.body) + "</body></message>";
    auto w = session.connection->write(stanza);
    if (!w) return w.error();
    return {};
}

bool isPing(std::string_view payload) {
    std::string_view p = trimSpace(payload);
    return p == "<ping xmlns='urn:xmpp:ping'/>" || p == "<ping xmlns=\"urn:xmpp:ping\"/>";
}

Result<Incoming> receiveNext(XmppSession& session) {
    while (true) {
        auto el = readElement(*session.reader);
        if (!el) return el.error();
        if (auto* m = std::get_if<IncomingMessage>(&el->value)) return Incoming(std::move(*m));
        if (auto* p = std::get_if<IncomingPresence>(&el->value)) return Incoming(std::move(*p));
        if (auto* iq = std::get_if<IncomingIq>(&el->value)) {
            if (isPing(iq->payload)) {
                auto w = session.connection->write("<iq type='result' to='" + escapeXml(iq->from) + "' id='" +
                                                   escapeXml(iq->id) + "'/>");
                if (!w) return w.error();
            }
            return Incoming(std::move(*iq));
        }
        if (auto* e = std::get_if<StreamError>(&el->value)) return Incoming(std::move(*e));
        // Stream features, TLS and SASL elements, bind, stanza errors:
        // nothing to do with them once the session is open.
    }
}

}  // namespace nw::xmpp
