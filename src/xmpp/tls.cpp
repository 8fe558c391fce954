#include "xmpp/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "util/text.h"

namespace nw::xmpp {

namespace {

std::mutex contextMutex;
SSL_CTX* sharedContext = nullptr;  // guarded by contextMutex

std::string opensslText(unsigned long code) {
    if (code == 0) return "unknown error";
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Whether `dir` holds certificates under subject-hash names ("1a2b3c4d.0"),
// as update-ca-certificates and c_rehash make them.
bool hasHashedNames(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        size_t i = 0;
        while (i < 8 && std::isxdigit(static_cast<unsigned char>(n[i]))) i++;
        if (i == 8 && n[8] == '.' && std::isdigit(static_cast<unsigned char>(n[9]))) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// The system's trust store, as OpenSSL's defaults define it. SSL_CERT_FILE and
// SSL_CERT_DIR, when set, are honoured exactly as those defaults honour them.
// Otherwise the default directory alone is used when it is hashed: certificates
// are then looked up by subject hash as a chain needs them, instead of parsing
// the whole bundle file (well over a hundred certificates) at every run; the
// two hold the same certificates wherever the directory is hashed.
int loadTrustStore(SSL_CTX* ctx) {
    if (!std::getenv(X509_get_default_cert_file_env()) && !std::getenv(X509_get_default_cert_dir_env())) {
        const char* dir = X509_get_default_cert_dir();
        if (hasHashedNames(dir)) return SSL_CTX_load_verify_dir(ctx, dir);
    }
    return SSL_CTX_set_default_verify_paths(ctx);
}

// One client context for the whole process, made on first use: the trust
// store is set up once however many TLS starts the session makes.
// Called with contextMutex held.
Result<void> ensureContext() {
    if (!sharedContext) {
        ERR_clear_error();
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return makeError("tls: " + opensslText(ERR_peek_error()));
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (loadTrustStore(ctx) != 1) {
            std::string why = opensslText(ERR_peek_error());
            SSL_CTX_free(ctx);
            return makeError("tls: loading the trust store: " + why);
        }
        sharedContext = ctx;
    }
    return {};
}

Result<SSL*> newClientSsl() {
    std::lock_guard lock(contextMutex);
    if (auto made = ensureContext(); !made) return made.error();
    ERR_clear_error();
    SSL* ssl = SSL_new(sharedContext);
    if (!ssl) return makeError("tls: " + opensslText(ERR_peek_error()));
    return ssl;
}

// "[::1]" and "::1" are both the address ::1.
std::optional<std::string> ipLiteral(const std::string& name) {
    std::string s = name;
    if (s.size() >= 3 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return s;
    return std::nullopt;
}

BIO_METHOD* bioMethod(int (*wr)(BIO*, const char*, int), int (*rd)(BIO*, char*, int),
                      long (*ctrl)(BIO*, int, long, void*)) {
    static BIO_METHOD* method = [&] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nudgewire stream");
        BIO_meth_set_write(m, wr);
        BIO_meth_set_read(m, rd);
        BIO_meth_set_ctrl(m, ctrl);
        return m;
    }();
    return method;
}

constexpr auto kCrossWaitSlice = std::chrono::milliseconds(50);

}  // namespace

void prepareTls() {
    std::lock_guard lock(contextMutex);
    (void)ensureContext();  // a failure shows again, worded, at the TLS start
}

TlsStream::TlsStream(std::unique_ptr<ByteStream> lower) : lower_(std::move(lower)) {}

TlsStream::~TlsStream() {
    if (ssl_) SSL_free(ssl_);  // frees the BIO too
}

// The lower stream seen by OpenSSL: "would block" is a retry; a failure or an
// end is kept, to be worded once the SSL call has failed.
int TlsStream::bioWrite(BIO* bio, const char* buf, int len) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    auto r = self->lower_->tryWrite(buf, static_cast<size_t>(len));
    if (!r) {
        self->lowerError_ = r.errorText();
        return -1;
    }
    if (r->blocked) BIO_set_retry_write(bio);
    return r->blocked ? -1 : static_cast<int>(r->n);
}

int TlsStream::bioRead(BIO* bio, char* buf, int len) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    auto r = self->lower_->tryRead(buf, static_cast<size_t>(len));
    if (!r) {
        self->lowerError_ = r.errorText();
        return -1;
    }
    if (r->blocked) BIO_set_retry_read(bio);
    if (!r->blocked && r->n == 0) self->lowerEof_ = true;
    if (!r->blocked && r->n > 0 && !self->peerSpoke_) {
        self->peerSpoke_ = true;
        self->firstByte_ = static_cast<unsigned char>(buf[0]);
    }
    return r->blocked ? -1 : static_cast<int>(r->n);
}

long TlsStream::bioCtrl(BIO*, int cmd, long, void*) {
    // Writes go straight to the lower stream, so a flush has nothing to do.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

std::string TlsStream::failureText(int sslError) {
    if (!lowerError_.empty()) return lowerError_;
    unsigned long code = ERR_peek_error();
    if (sslError == SSL_ERROR_SSL && code != 0) {
        std::string text = "tls: " + opensslText(code);
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            long v = SSL_get_verify_result(ssl_);
            if (v != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(v);
        }
        return text;
    }
    if (sslError == SSL_ERROR_ZERO_RETURN) return "tls: the server closed the TLS connection";
    if (lowerEof_) return "tls: unexpected end of the connection";
    if (code != 0) return "tls: " + opensslText(code);
    return "tls: failure in the TLS layer (code " + std::to_string(sslError) + ")";
}

bool TlsStream::peerNotTls() const {
    // A record starts with its content type: change_cipher_spec (20) to heartbeat (24).
    if (peerSpoke_) return firstByte_ < 20 || firstByte_ > 24;
    return lowerEof_ || !lowerError_.empty();
}

Result<void> TlsStream::waitLower(Want want, Clock::time_point deadline) {
    return want == Want::Read ? lower_->waitReadable(deadline) : lower_->waitWritable(deadline);
}

Result<std::unique_ptr<TlsStream>> TlsStream::handshake(std::unique_ptr<ByteStream> lower,
                                                        const std::string& serverName, Clock::time_point deadline) {
    if (serverName.empty()) return makeError("tls: a server name is needed to verify the server's certificate");

    std::unique_ptr<TlsStream> self(new TlsStream(std::move(lower)));
    self->ssl_ = TRY(newClientSsl());

    BIO* bio = BIO_new(bioMethod(&TlsStream::bioWrite, &TlsStream::bioRead, &TlsStream::bioCtrl));
    if (!bio) return makeError("tls: " + opensslText(ERR_peek_error()));
    BIO_set_data(bio, self.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(self->ssl_, bio, bio);
    // A write may return after each record; a retried write may come from a
    // buffer that moved (the caller continues from where it stood).
    SSL_set_mode(self->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // The certificate must be valid for the name: a DNS name (also sent as
    // SNI), or an IP address (checked against the IP entries, no SNI).
    auto ip = ipLiteral(serverName);
    bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(self->ssl_), ip->c_str()) == 1
                    : SSL_set_tlsext_host_name(self->ssl_, serverName.c_str()) == 1 &&
                          SSL_set1_host(self->ssl_, serverName.c_str()) == 1;
    if (!named) return makeError("tls: cannot use \"" + cutText(serverName) + "\" as the server name");
    SSL_set_connect_state(self->ssl_);

    for (;;) {
        // A peer that keeps sending must not hold the handshake past the limit.
        if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return timedOut();
        Want want;
        {
            std::lock_guard lock(self->mu_);
            ERR_clear_error();
            int rc = SSL_do_handshake(self->ssl_);
            if (rc == 1) break;
            int e = SSL_get_error(self->ssl_, rc);
            if (e == SSL_ERROR_WANT_READ) {
                want = Want::Read;
            } else if (e == SSL_ERROR_WANT_WRITE) {
                want = Want::Write;
            } else {
                return Error{self->failureText(e), self->peerNotTls() ? Error::Kind::NotTls : Error::Kind::Failure};
            }
        }
        TRY(self->waitLower(want, deadline));
    }

    // Checked once more after the handshake, whatever the callbacks allowed.
    long verify = SSL_get_verify_result(self->ssl_);
    if (verify != X509_V_OK)
        return makeError(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
    X509* cert = SSL_get0_peer_certificate(self->ssl_);
    bool valid = cert && (ip ? X509_check_ip_asc(cert, ip->c_str(), 0) == 1
                             : X509_check_host(cert, serverName.data(), serverName.size(), 0, nullptr) == 1);
    if (!valid) return makeError("tls: the server's certificate is not valid for \"" + cutText(serverName) + "\"");
    return self;
}

Result<Attempt> TlsStream::tryRead(char* buf, size_t len) {
    std::lock_guard lock(mu_);
    if (closed_) return makeError("tls: use of closed connection");
    ERR_clear_error();
    lowerError_.clear();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf, len, &n);
    if (rc == 1) return Attempt{n};
    int e = SSL_get_error(ssl_, rc);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            readWants_ = Want::Read;
            return kBlocked;
        case SSL_ERROR_WANT_WRITE:
            readWants_ = Want::Write;
            return kBlocked;
        case SSL_ERROR_ZERO_RETURN:
            return kEndOfInput;
        default:
            // The lower stream ended without a close alert: end of input all the same.
            if (lowerEof_ && lowerError_.empty()) return kEndOfInput;
            return makeError(failureText(e));
    }
}

Result<Attempt> TlsStream::tryWrite(const char* buf, size_t len) {
    std::lock_guard lock(mu_);
    if (closed_) return makeError("tls: use of closed connection");
    if (len == 0) return Attempt{};
    ERR_clear_error();
    lowerError_.clear();
    size_t n = 0;
    int rc = SSL_write_ex(ssl_, buf, len, &n);
    if (rc == 1) return Attempt{n};
    int e = SSL_get_error(ssl_, rc);
    switch (e) {
        case SSL_ERROR_WANT_WRITE:
            writeWants_ = Want::Write;
            return kBlocked;
        case SSL_ERROR_WANT_READ:
            writeWants_ = Want::Read;
            return kBlocked;
        default:
            return makeError(failureText(e));
    }
}

Result<void> TlsStream::waitReadable(Clock::time_point deadline) {
    Want want;
    {
        std::lock_guard lock(mu_);
        if (closed_ || SSL_pending(ssl_) > 0) return {};
        want = readWants_;
    }
    return waitLower(want, deadline);
}

Result<void> TlsStream::waitWritable(Clock::time_point deadline) {
    Want want;
    {
        std::lock_guard lock(mu_);
        if (closed_) return {};
        want = writeWants_;
    }
    if (want == Want::Write) return lower_->waitWritable(deadline);
    // The write waits for incoming handshake data, which the reading task may
    // take in first; so wait in short slices and let the writer try again.
    auto until = std::min(deadline, Clock::now() + kCrossWaitSlice);
    auto waited = lower_->waitReadable(until);
    if (!waited && waited.error().timedOut() && until != deadline) return {};
    return waited;
}

Result<void> TlsStream::close() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return {};
        closed_ = true;
        // Send our close alert; the peer's is not waited for.
        ERR_clear_error();
        if (SSL_shutdown(ssl_) < 0 && SSL_get_error(ssl_, -1) == SSL_ERROR_WANT_WRITE &&
            lower_->waitWritable(Clock::now() + std::chrono::milliseconds(200))) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
        }
    }
    return lower_->close();
}

}  // namespace nw::xmpp
