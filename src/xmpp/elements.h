// The XMPP namespaces, and the top-level elements that the session reads
// whole out of the XML stream.
#pragma once

#include <string>

#include "util/result.h"
#include "xml/xmlstream.h"

namespace nw::xmpp {

inline constexpr const char* kNsClient = "jabber:client";
inline constexpr const char* kNsStreams = "http://etherx.jabber.org/streams";
inline constexpr const char* kNsTls = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr const char* kNsSasl = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr const char* kNsBind = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr const char* kNsSession = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr const char* kNsStanzas = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline constexpr const char* kNsStreamErrors = "urn:ietf:params:xml:ns:xmpp-streams";
inline constexpr const char* kNsChannelBinding = "urn:xmpp:sasl-cb:0";
inline constexpr const char* kNsStanzaId = "urn:xmpp:sid:0";
inline constexpr const char* kNsDiscoInfo = "http://jabber.org/protocol/disco#info";
inline constexpr const char* kNsMuc = "http://jabber.org/protocol/muc";
inline constexpr const char* kNsMucUser = "http://jabber.org/protocol/muc#user";

// The next top-level element that the session knows (the stanzas, stream
// errors, and the elements of the login: features, TLS, SASL, bind), read
// whole; an IQ keeps its content as received. Any other gives "unexpected
// XMPP message <ns> <local/>", and the reader then stays just behind its
// start tag, so that its children are read next as if they stood alone.
Result<xml::XmlNode> readElement(xml::XmlReader& reader);

// What an error element says: its defined condition (the local name of a
// child other than "text") and the text of its "text" child, both taken in
// `ns` (nullptr: in any namespace). Stanza and stream errors name their
// condition first; a SASL failure is read by its last such child.
struct ErrorParts {
    std::string condition, text;
};
enum class ConditionChild { First, Last };
ErrorParts errorParts(const xml::XmlNode& error, const char* ns, ConditionChild which);

}  // namespace nw::xmpp
