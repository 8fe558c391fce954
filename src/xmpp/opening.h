// Opening the session: server address, optional HTTP proxy tunnel, TCP
// connect, direct TLS, then stream negotiation; all within one time limit.
#pragma once

#include <chrono>

#include "util/result.h"
#include "xmpp/negotiation.h"
#include "xmpp/session.h"

namespace nw::xmpp {

// The whole session opening (resolution, connect, proxy reply, TLS, every
// negotiation wait) ends after this long.
inline constexpr std::chrono::milliseconds kOpenTimeLimit{20000};

// A session that is connected, secured, logged in, bound and has announced its
// presence, by `deadline` (whose limit its time-outs name). With `debug` on,
// every block received from the server's first stream header on goes to
// `echo`. A failed negotiation closes the connection. `configFile` is the
// configuration file the settings were read from, named by the errors that
// one of its settings would cure. The bind id and SCRAM's nonce are drawn
// from `random`. The session's connection keeps the deadline; its owner sets
// the next.
Result<XmppSession> openSession(const SessionOptions& options, const Echo& echo, const std::string& configFile,
                                const RandomSource& random, const Deadline& deadline);

}  // namespace nw::xmpp
