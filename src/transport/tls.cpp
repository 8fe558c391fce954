#include "transport/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/openssl_error.h"
#include "transport/tls_context.h"
#include "transport/trust_store.h"
#include "util/text.h"

namespace nw::transport {

namespace {

// "[::1]" and "::1" are both the address ::1.
std::optional<std::string> ipLiteral(const std::string& name) {
    std::string s = name;
    if (s.size() >= 3 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return s;
    return std::nullopt;
}

constexpr auto kCrossWaitSlice = std::chrono::milliseconds(50);
// How long a close waits for the socket to take its close alert.
constexpr auto kCloseAlertWait = std::chrono::milliseconds(200);

}  // namespace

bool startsTlsRecord(std::string_view bytes) {
    if (bytes.empty()) return false;
    const auto type = static_cast<unsigned char>(bytes[0]);
    return type >= 20 && type <= 24 && (bytes.size() < 2 || bytes[1] == 3);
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
        self->lowerError_ = r.error().text;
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
        self->lowerError_ = r.error().text;
        return -1;
    }
    if (r->blocked) BIO_set_retry_read(bio);
    if (!r->blocked && r->n == 0) self->lowerEof_ = true;
    if (!r->blocked && r->n > 0 && self->firstByte_.empty()) self->firstByte_.assign(buf, 1);
    return r->blocked ? -1 : static_cast<int>(r->n);
}

long TlsStream::bioCtrl(BIO*, int cmd, long, void*) {
    // Writes go straight to the lower stream, so a flush has nothing to do.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* TlsStream::bioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nudgewire stream");
        BIO_meth_set_write(m, &TlsStream::bioWrite);
        BIO_meth_set_read(m, &TlsStream::bioRead);
        BIO_meth_set_ctrl(m, &TlsStream::bioCtrl);
        return m;
    }();
    return method;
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
    if (!firstByte_.empty()) return !startsTlsRecord(firstByte_);
    return lowerEof_ || !lowerError_.empty();
}

Result<void> TlsStream::waitLower(Want want, Clock::time_point deadline) {
    return want == Want::Read ? lower_->waitReadable(deadline) : lower_->waitWritable(deadline);
}

Result<std::unique_ptr<TlsStream>> TlsStream::handshake(std::unique_ptr<ByteStream> lower,
                                                        const std::string& serverName, Clock::time_point deadline) {
    if (serverName.empty()) return makeError("tls: a server name is needed to verify the server's certificate");

    std::unique_ptr<TlsStream> self(new TlsStream(std::move(lower)));
    NW_TRY_ASSIGN(self->ssl_, newClientSsl(deadline));

    BIO* bio = BIO_new(bioMethod());
    if (!bio) return makeError("tls: " + opensslQueueText());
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

    // The trust directories are looked up inside SSL_do_handshake, on this
    // thread: within this deadline, and telling this handshake what they refused.
    TrustLookups lookups(deadline);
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
                // A lookup that ran out of time is the handshake's; a trust
                // file refused on the way explains a chain that could not be
                // verified.
                if (lookups.timedOut) return timedOut();
                if (!lookups.refusal.empty()) return makeError(lookups.refusal);
                return Error{self->failureText(e), self->peerNotTls() ? Error::Kind::NotTls : Error::Kind::Failure};
            }
        }
        NW_TRY(self->waitLower(want, deadline));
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
    if (closed_) return useOfClosed("tls: ");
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
    if (closed_) return useOfClosed("tls: ");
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
    bool full = false;
    {
        std::lock_guard lock(mu_);
        if (closed_) return {};
        closed_ = true;
        // Send our close alert; the peer's is not waited for.
        ERR_clear_error();
        full = SSL_shutdown(ssl_) < 0 && SSL_get_error(ssl_, -1) == SSL_ERROR_WANT_WRITE;
    }
    // A full socket is given a moment to take the alert, waited for without
    // the lock: once closed_ is set, no other call touches the SSL object.
    if (full && lower_->waitWritable(Clock::now() + kCloseAlertWait)) {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
    return lower_->close();
}

std::vector<ChannelBinding> TlsStream::channelBindings() {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    const bool tls13 = SSL_version(ssl_) >= TLS1_3_VERSION;
    const bool safeSecrets = tls13 || SSL_get_extms_support(ssl_) == 1;
    std::vector<ChannelBinding> bindings;
    auto bytes = [](const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); };

    if (safeSecrets) {
        static constexpr char kLabel[] = "EXPORTER-Channel-Binding";
        unsigned char out[32];
        // An empty context, not an absent one.
        if (SSL_export_keying_material(ssl_, out, sizeof out, kLabel, sizeof kLabel - 1, nullptr, 0, 1) == 1)
            bindings.push_back({"tls-exporter", bytes(out, sizeof out)});
    }
    // The hash of the certificate's signature, MD5 and SHA-1 raised to
    // SHA-256; a signature without one hash function (Ed25519) has no binding.
    X509* cert = SSL_get0_peer_certificate(ssl_);
    int mdNid = NID_undef;
    if (cert && X509_get_signature_info(cert, &mdNid, nullptr, nullptr, nullptr) == 1) {
        const EVP_MD* md = mdNid == NID_md5 || mdNid == NID_sha1 ? EVP_sha256() : EVP_get_digestbynid(mdNid);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (md && X509_digest(cert, md, digest, &len) == 1) bindings.push_back({"tls-server-end-point", bytes(digest, len)});
    }
    // The first Finished message of the handshake: the client's own in a full
    // one, the server's in a resumed one. TLS 1.3 has no such binding.
    if (!tls13 && safeSecrets) {
        unsigned char finished[EVP_MAX_MD_SIZE];
        const size_t len = SSL_session_reused(ssl_) ? SSL_get_peer_finished(ssl_, finished, sizeof finished)
                                                    : SSL_get_finished(ssl_, finished, sizeof finished);
        if (len > 0 && len <= sizeof finished) bindings.push_back({"tls-unique", bytes(finished, len)});
    }
    return bindings;
}

}  // namespace nw::transport
