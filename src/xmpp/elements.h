// The XMPP namespaces, and the top-level elements that the session reads
// whole out of the XML stream.
#pragma once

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

// The next top-level element that the session knows (the stanzas, stream
// errors, and the elements of the login: features, TLS, SASL, bind), read
// whole; an IQ keeps its content as received. Any other gives "unexpected
// XMPP message <ns> <local/>", and the reader then stays just behind its
// start tag, so that its children are read next as if they stood alone.
Result<xml::XmlNode> readElement(xml::XmlReader& reader);

}  // namespace nw::xmpp
