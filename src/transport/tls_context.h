// The process's one TLS client context: OpenSSL set up, with the trust
// store, on a helper thread while the connection is being made, and waited
// for by each TLS start within its deadline.
#pragma once

#include "util/deadline.h"
#include "util/result.h"

typedef struct ssl_st SSL;

namespace nw::transport {

// Starts setting up the process's TLS client context on a helper thread, if
// that has not started yet, so that it runs while the connection is being
// made: the library at once, and the trust store too when `withTrustStore`.
// Otherwise the store is read only when a TLS start needs it, so that a
// session that never starts TLS never reads it.
//
// The first of prepareTls, awaitTls and a handshake initialises OpenSSL
// without the clean-up it would run at exit (which would free its state under
// the helper thread). That takes effect only as the process's first use of
// OpenSSL: the opening calls prepareTls before anything else uses the library.
void prepareTls(bool withTrustStore);

// Waits until the context is ready, for at most until `deadline` (a TimedOut
// error then; the set-up goes on by itself); starts the set-up if nothing has.
// A trust file that cannot be used is the error here.
Result<void> awaitTls(Clock::time_point deadline);

// A new client session of the context, once the context is ready (waited
// for until `deadline`, a TimedOut error then).
Result<SSL*> newClientSsl(Clock::time_point deadline);

}  // namespace nw::transport
