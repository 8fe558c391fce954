#include "transport/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>

#include "transport/openssl_error.h"
#include "transport/trust_store.h"
#include "util/thread.h"

namespace nw::transport {

namespace {

// One client context for the whole process, set up once on a helper thread
// however many TLS starts the session makes. Never destroyed: the thread
// may still be reading the trust store when the process ends; nor is
// OpenSSL's own state (see contextSetUp).
struct ContextSetUp {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool trustWanted = false;
    bool done = false;
    SSL_CTX* ctx = nullptr;  // once done: the context, or null and `error`
    Error error;
};

// Every way into TLS (prepareTls, awaitTls, the handshake) comes here before
// it calls OpenSSL, so that the process's first initialisation of the library
// is this one, made on the caller's thread before the helper starts: without
// the clean-up that OpenSSL otherwise registers with atexit, which would free
// the library's state under the helper thread when the process ends through
// exit() or a return from main. Nothing else is initialised here: the
// configuration file is read by the helper, which may be held up by it.
ContextSetUp& contextSetUp() {
    static ContextSetUp* s = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        return new ContextSetUp;
    }();
    return *s;
}

Result<SSL_CTX*> newContext() {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return makeError("tls: " + opensslQueueText());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A session is negotiated once: a server cannot start over mid-session,
    // for instance with another certificate.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

void setUpContext(ContextSetUp& s) {
    Result<SSL_CTX*> made = newContext();
    {
        std::unique_lock lock(s.m);
        s.cv.wait(lock, [&] { return s.trustWanted; });
    }
    if (made) {
        if (auto loaded = loadTrustStore(SSL_CTX_get_cert_store(*made), trustSource()); !loaded) {
            SSL_CTX_free(*made);
            made = loaded.error();
        }
    }
    // The helper's own OpenSSL state (its error queue) goes before the
    // result is out: from then on the process may end while this thread is
    // still on its way out.
    OPENSSL_thread_stop();
    std::lock_guard lock(s.m);
    s.done = true;
    if (made) {
        s.ctx = *made;
    } else {
        s.error = made.error();
    }
    s.cv.notify_all();
}

// Called with s.m held.
void startContextSetUp(ContextSetUp& s, bool withTrustStore) {
    s.trustWanted = s.trustWanted || withTrustStore;
    if (!s.started) {
        s.started = true;
        // Without a thread, the TLS start that waits for the set-up fails
        // with why; a run that starts no TLS goes on without it.
        if (auto started = startDetached([&s] { setUpContext(s); }, "the TLS set-up"); !started) {
            s.done = true;
            s.error = started.error();
        }
    }
    s.cv.notify_all();
}

Result<SSL_CTX*> clientContext(Clock::time_point deadline) {
    ContextSetUp& s = contextSetUp();
    std::unique_lock lock(s.m);
    startContextSetUp(s, true);
    if (deadline == Clock::time_point::max()) {
        s.cv.wait(lock, [&] { return s.done; });
    } else if (!s.cv.wait_until(lock, deadline, [&] { return s.done; })) {
        return timedOut();
    }
    if (!s.ctx) return s.error;
    return s.ctx;
}

}  // namespace

void prepareTls(bool withTrustStore) {
    ContextSetUp& s = contextSetUp();
    std::lock_guard lock(s.m);
    startContextSetUp(s, withTrustStore);
}

Result<void> awaitTls(Clock::time_point deadline) {
    NW_TRY(clientContext(deadline));
    return {};
}

Result<SSL*> newClientSsl(Clock::time_point deadline) {
    NW_TRY_ASSIGN(SSL_CTX* const ctx, clientContext(deadline));
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return makeError("tls: " + opensslQueueText());
    return ssl;
}

}  // namespace nw::transport
