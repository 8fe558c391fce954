#include "xmpp/scram.h"

#include <idn-free.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <stringprep.h>

#include <algorithm>

#include "util/text.h"
#include "xmpp/sasl.h"

namespace nw::xmpp {

namespace {

struct Form {
    const char* name;
    ScramHash hash;
};
// Strongest hash first.
constexpr Form kForms[] = {
    {"SCRAM-SHA-512", ScramHash::Sha512},
    {"SCRAM-SHA-256", ScramHash::Sha256},
    {"SCRAM-SHA-1", ScramHash::Sha1},
};

bool offered(const std::vector<std::string>& mechanisms, const std::string& name) {
    return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
}

const EVP_MD* digestOf(ScramHash h) {
    switch (h) {
        case ScramHash::Sha512:
            return EVP_sha512();
        case ScramHash::Sha256:
            return EVP_sha256();
        case ScramHash::Sha1:
            break;
    }
    return EVP_sha1();
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &len))
        return {};
    return std::string(reinterpret_cast<char*>(out), len);
}

// A saslname (RFC 5802 5.1): "=" and "," written as =3D and =2C.
std::string saslName(const std::string& name) {
    std::string s;
    for (char c : name) {
        if (c == '=') {
            s += "=3D";
        } else if (c == ',') {
            s += "=2C";
        } else {
            s += c;
        }
    }
    return s;
}

// The attributes of a server message: "a=value" pieces between commas, each
// name one letter. Empty when the message is not of that form.
using Attributes = std::vector<std::pair<char, std::string_view>>;
std::optional<Attributes> attributesOf(std::string_view message) {
    Attributes attrs;
    size_t start = 0;
    for (;;) {
        size_t comma = message.find(',', start);
        std::string_view piece = message.substr(start, comma == std::string_view::npos ? comma : comma - start);
        const char name = piece.empty() ? '\0' : piece[0];
        if (piece.size() < 2 || piece[1] != '=' || !((name >= 'a' && name <= 'z') || (name >= 'A' && name <= 'Z')))
            return std::nullopt;
        attrs.emplace_back(name, piece.substr(2));
        if (comma == std::string_view::npos) return attrs;
        start = comma + 1;
    }
}

std::optional<std::string_view> find(const Attributes& attrs, char name) {
    for (const auto& [n, v] : attrs) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// The server's e= value, made line-safe and cut as every outside text is.
Error serverReports(std::string_view value) { return makeError("the server reports an error: " + cutText(value)); }

// How many iterations run between two looks at the clock.
constexpr long kIterationsPerSlice = 4096;

// Hi(password, salt, i) of RFC 5802: PBKDF2 (RFC 8018) with one block of the
// hash's size, worked out in slices that look at the deadline in between, so
// that a server that asks for many iterations cannot hold the login past it.
Result<std::string> saltedPassword(const EVP_MD* md, std::string_view password, std::string_view salt,
                                   long iterations, const Deadline& deadline) {
    const Error cannot = makeError("the key could not be derived");
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac);
    if (!ctx) return cannot;
    char* digest = const_cast<char*>(EVP_MD_get0_name(md));
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char u[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // U1 = HMAC(password, salt || INT(1)); Ui = HMAC(password, Ui-1); the key is their sum by XOR.
    static constexpr unsigned char kFirstBlock[4] = {0, 0, 0, 1};
    bool ok = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(password.data()), password.size(), params) &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) &&
              EVP_MAC_update(ctx, kFirstBlock, sizeof kFirstBlock) && EVP_MAC_final(ctx, u, &len, sizeof u);
    std::string key(reinterpret_cast<char*>(u), ok ? len : 0);
    bool late = false;
    for (long i = 1; ok && i < iterations; ++i) {
        if (i % kIterationsPerSlice == 0 && deadline.passed()) {
            late = true;
            break;
        }
        // A key of null keeps the password's key: only the block is new.
        ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) && EVP_MAC_update(ctx, u, len) &&
             EVP_MAC_final(ctx, u, &len, sizeof u);
        for (size_t b = 0; ok && b < len; ++b) key[b] = static_cast<char>(key[b] ^ u[b]);
    }
    EVP_MAC_CTX_free(ctx);
    OPENSSL_cleanse(u, sizeof u);
    if (late || (ok && deadline.passed())) {
        OPENSSL_cleanse(key.data(), key.size());
        return deadline.timeout("the key derivation (" + std::to_string(iterations) + " iterations)");
    }
    if (!ok) {
        OPENSSL_cleanse(key.data(), key.size());
        return cannot;
    }
    return key;
}

}  // namespace

std::optional<ScramChoice> chooseScram(const std::vector<std::string>& mechanisms,
                                       const std::optional<std::vector<std::string>>& bindingTypes,
                                       const std::vector<transport::ChannelBinding>& session) {
    // The flag when no -PLUS form is taken (RFC 5802 section 6): "y" says the
    // client could bind but believes the server cannot, and a server that can
    // must then refuse the login. Servers exist that offer -PLUS forms
    // without listing the binding types they accept (and accept none that
    // this session can offer), so "y" goes only to a server that shows no
    // sign of channel binding at all: no -PLUS form and no list. Wherever it
    // shows one, and no -PLUS form with a type it lists is taken, the flag is
    // "n", which every server accepts: no login that the plain form would
    // complete is ever made to fail.
    const transport::ChannelBinding* listed = nullptr;
    for (const transport::ChannelBinding& b : session) {
        if (bindingTypes && offered(*bindingTypes, b.type)) {
            listed = &b;
            break;
        }
    }
    bool serverBinds = bindingTypes.has_value();
    for (const auto& m : mechanisms) {
        serverBinds = serverBinds || (m.starts_with("SCRAM-") && m.ends_with("-PLUS"));
    }

    for (const Form& f : kForms) {
        const std::string plain = f.name;
        if (listed && offered(mechanisms, plain + "-PLUS")) {
            return ScramChoice{plain + "-PLUS", f.hash, ScramBinding{'p', *listed}};
        }
        if (offered(mechanisms, plain)) {
            const char flag = !session.empty() && !serverBinds ? 'y' : 'n';
            return ScramChoice{plain, f.hash, ScramBinding{flag, {}}};
        }
    }
    return std::nullopt;
}

Result<std::string> saslPrep(std::string_view text) {
    // The library takes a C string: a zero byte is a control character,
    // which SASLprep prohibits anyway.
    if (text.find('\0') != std::string_view::npos) {
        return makeError(std::string("SASLprep: ") + stringprep_strerror(STRINGPREP_CONTAINS_PROHIBITED));
    }
    const std::string in(text);
    char* out = nullptr;
    const int rc = stringprep_profile(in.c_str(), &out, "SASLprep", STRINGPREP_NO_UNASSIGNED);
    if (rc != STRINGPREP_OK) {
        if (out) idn_free(out);
        return makeError(std::string("SASLprep: ") + stringprep_strerror(static_cast<Stringprep_rc>(rc)));
    }
    std::string prepared(out);
    idn_free(out);
    return prepared;
}

ScramClient::ScramClient(ScramHash hash, std::string username, std::string password, ScramBinding binding,
                         std::string nonce)
    : hash_(hash),
      username_(std::move(username)),
      password_(std::move(password)),
      binding_(std::move(binding)),
      nonce_(std::move(nonce)) {}

std::string ScramClient::gs2Header() const {
    // No authorization identity.
    if (binding_.flag == 'p') return "p=" + binding_.binding.type + ",,";
    return std::string(1, binding_.flag) + ",,";
}

std::string ScramClient::firstBare() const { return "n=" + saslName(username_) + ",r=" + nonce_; }

std::string ScramClient::clientFirst() const { return gs2Header() + firstBare(); }

Result<std::string> ScramClient::clientFinal(std::string_view serverFirst, const Deadline& deadline) {
    const auto attrs = attributesOf(serverFirst);
    if (!attrs) return makeError("the server's first message is not a list of attributes");
    if (auto e = find(*attrs, 'e')) return serverReports(*e);
    if (attrs->front().first == 'm') return makeError("the server demands an extension that this client lacks");
    const auto nonce = find(*attrs, 'r');
    const auto salt64 = find(*attrs, 's');
    const auto iterText = find(*attrs, 'i');
    if (!nonce || !salt64 || !iterText) {
        return makeError("the server's first message lacks its nonce, salt or iteration count");
    }
    if (!nonce->starts_with(nonce_) || nonce->size() == nonce_.size()) {
        return makeError("the server's nonce does not start with the client's nonce and add to it");
    }
    auto salt = decodeBase64(*salt64);
    if (!salt || salt->empty()) return makeError("the server's salt is not base64");
    if (iterText->empty() ||
        !std::all_of(iterText->begin(), iterText->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return makeError("the server's iteration count is not a number");
    }
    long iterations = 0;
    for (char c : *iterText) iterations = std::min(iterations * 10 + (c - '0'), kScramMaxIterations + 1);
    const std::string asked = "the server asks for " + std::string(iterText->substr(0, 20)) + " iterations, ";
    if (iterations < kScramMinIterations) return makeError(asked + "fewer than " + std::to_string(kScramMinIterations));
    if (iterations > kScramMaxIterations) return makeError(asked + "more than " + std::to_string(kScramMaxIterations));

    const EVP_MD* md = digestOf(hash_);
    NW_TRY_ASSIGN(std::string salted, saltedPassword(md, password_, *salt, iterations, deadline));
    std::string cbind = gs2Header();
    if (binding_.flag == 'p') cbind += binding_.binding.data;
    const std::string withoutProof = "c=" + encodeBase64(cbind) + ",r=" + std::string(*nonce);
    const std::string authMessage = firstBare() + "," + std::string(serverFirst) + "," + withoutProof;

    const std::string clientKey = hmac(md, salted, "Client Key");
    const std::string signature = hmac(md, digestBytes(md, clientKey), authMessage);
    std::string proof = clientKey;
    for (size_t i = 0; i < proof.size() && i < signature.size(); ++i) {
        proof[i] = static_cast<char>(proof[i] ^ signature[i]);
    }
    serverSignature_ = hmac(md, hmac(md, salted, "Server Key"), authMessage);
    OPENSSL_cleanse(salted.data(), salted.size());
    return withoutProof + ",p=" + encodeBase64(proof);
}

Result<void> ScramClient::verify(std::string_view serverFinal) const {
    const auto attrs = attributesOf(serverFinal);
    if (attrs) {
        if (auto e = find(*attrs, 'e')) return serverReports(*e);
        if (auto v = find(*attrs, 'v'); v && !serverSignature_.empty()) {
            auto signature = decodeBase64(*v);
            if (signature && signature->size() == serverSignature_.size() &&
                CRYPTO_memcmp(signature->data(), serverSignature_.data(), serverSignature_.size()) == 0) {
                return {};
            }
        }
    }
    return makeError("the server did not prove that it knows the password");
}

}  // namespace nw::xmpp
