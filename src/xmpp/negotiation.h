// Stream negotiation and login: stream header, STARTTLS, SASL (PLAIN,
// DIGEST-MD5, ANONYMOUS), second stream, bind, session, initial presence.
#pragma once

#include "util/result.h"
#include "xmpp/session.h"

namespace nw::xmpp {

// With `debug` on, every block received goes to `echo`.
Result<void> negotiateStream(XmppSession& session, const SessionOptions& options, const Echo& echo);

}  // namespace nw::xmpp
