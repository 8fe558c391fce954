// Stream negotiation and login: stream header, STARTTLS, SASL (PLAIN,
// DIGEST-MD5, ANONYMOUS), second stream, bind, session, initial presence.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"
#include "xmpp/session.h"

namespace nw::xmpp {

// With `debug` on, every block received goes to `echo`.
Result<void> negotiateStream(XmppSession& session, const SessionOptions& options, const Echo& echo);

// Exposed for tests.
Result<std::string> decodeBase64(std::string_view in);  // "illegal base64 data at input byte N"
std::string encodeBase64(std::string_view in);
std::string digestMd5Response(const std::string& localPart, const std::string& realm, const std::string& password,
                              const std::string& nonce, const std::string& cnonce, const std::string& nc,
                              const std::string& digestUri);

}  // namespace nw::xmpp
