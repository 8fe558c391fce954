// Opening the session: server address, optional HTTP proxy tunnel, TCP
// connect, direct TLS, then stream negotiation; all within one time limit.
#pragma once

#include <chrono>

#include "util/result.h"
#include "transport/srv.h"
#include "util/deadline.h"
#include "util/echo.h"
#include "util/random.h"
#include "xmpp/negotiation.h"
#include "xmpp/session.h"

namespace nw::xmpp {

// The whole session opening (resolution, connect, proxy reply, TLS, every
// negotiation wait) ends after this long.
inline constexpr std::chrono::milliseconds kOpenTimeLimit{20000};

// What the run gives the opening besides the settings.
struct OpeningContext {
    Echo echo;               // where the debug echo goes, when `debug` is on
    std::string configFile;  // the file the settings came from, named where one of them would cure an error
    RandomSource random;     // the bind id, SCRAM's and DIGEST-MD5's nonces
    transport::SrvDraw srvDraw;  // the choice among SRV targets
    Deadline deadline;       // the whole opening ends here; its limit names its time-outs
};

// A session that is connected, secured, logged in, bound and has announced
// its presence, by the context's deadline. With `debug` on, every block
// received from the server's first stream header on goes to the echo. A
// failed negotiation closes the connection. The session's connection keeps
// the deadline; its owner sets the next.
Result<XmppSession> openSession(const SessionOptions& options, const OpeningContext& context);

}  // namespace nw::xmpp
