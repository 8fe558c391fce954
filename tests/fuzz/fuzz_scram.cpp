// SCRAM's reading of the server's two messages, checked against this
// target's own reading of them and its own working of RFC 5802 (section 3)
// with OpenSSL: the client-final message is exactly the one the server-first
// message calls for, or there is none because that message is not one to
// answer; the server's signature is taken exactly when it is the right one.
//
// The first byte picks the hash (bits 0-1), the channel binding (bits 2-3)
// and the client nonce (bit 4, that of RFC 5802 or of RFC 7677). The rest is
// the server-first message up to the first NUL byte, and the server-final
// message after it, where the first "@@" stands for the base64 of the right
// server signature. An iteration count of the server-first message beyond
// 4111 (and within the client's limits) is brought down to 4096 to 4111, so
// that the key derivation stays cheap.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "xmpp/sasl.h"
#include "xmpp/scram.h"

namespace {

using nw::xmpp::ScramHash;

constexpr std::string_view kUser = "user", kPassword = "pencil";
constexpr std::string_view kNonces[] = {"fyko+d2lbbFgONRv9qkxdawL", "rOprNGfwEbeRWgbNEkqO"};

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string mac(const EVP_MD* md, std::string_view key, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hash(const EVP_MD* md, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// SaltedPassword, kept for the last salt and count: the fuzzer often keeps both.
std::string saltedPassword(const EVP_MD* md, const std::string& salt, long iterations) {
    static std::tuple<const EVP_MD*, std::string, long> key;
    static std::string value;
    if (key != std::tie(md, salt, iterations)) {
        value.assign(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
        PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), md, static_cast<int>(value.size()),
                          reinterpret_cast<unsigned char*>(value.data()));
        key = {md, salt, iterations};
    }
    return value;
}

// The attributes of a message: "x=value" between commas, x one ASCII letter;
// nullopt when a piece is not of that form.
std::optional<std::vector<std::pair<char, std::string_view>>> attributes(std::string_view m) {
    std::vector<std::pair<char, std::string_view>> out;
    for (;;) {
        const std::size_t end = std::min(m.find(','), m.size());
        const std::string_view piece = m.substr(0, end);
        const char c = piece.empty() ? '\0' : piece[0];
        if (piece.size() < 2 || piece[1] != '=' || !((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return std::nullopt;
        out.emplace_back(c, piece.substr(2));
        if (end == m.size()) return out;
        m.remove_prefix(end + 1);
    }
}

std::optional<std::string_view> first(const std::vector<std::pair<char, std::string_view>>& attrs, char name) {
    for (const auto& [n, v] : attrs)
        if (n == name) return v;
    return std::nullopt;
}

// A decimal number within the client's limits, or 0.
long iterationCount(std::string_view digits) {
    long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        v = std::min(v * 10 + (c - '0'), nw::xmpp::kScramMaxIterations + 1);
    }
    return v >= nw::xmpp::kScramMinIterations && v <= nw::xmpp::kScramMaxIterations ? v : 0;
}

// The server-first message with its costly iteration counts made cheap.
std::string cheapened(std::string_view m) {
    std::string out;
    for (std::size_t start = 0; start <= m.size();) {
        const std::size_t end = std::min(m.find(',', start), m.size());
        const std::string_view piece = m.substr(start, end - start);
        const long v = piece.starts_with("i=") ? iterationCount(piece.substr(2)) : 0;
        if (v > nw::xmpp::kScramMinIterations + 15)
            out += "i=" + std::to_string(nw::xmpp::kScramMinIterations + v % 16);
        else
            out += piece;
        if (end < m.size()) out += ',';
        start = end + 1;
    }
    return out;
}

struct Expected {
    std::string clientFinal, serverSignature;
};

// What RFC 5802 has the client answer to `serverFirst`, when it is a message
// to answer: its attributes well formed, no e=, no m= first, a nonce that
// extends the client's, a salt of base64, a count within the limits.
std::optional<Expected> expected(const EVP_MD* md, const std::string& gs2, std::string_view clientNonce,
                                 std::string_view serverFirst, std::string_view bindingData) {
    const auto attrs = attributes(serverFirst);
    if (!attrs || first(*attrs, 'e') || attrs->front().first == 'm') return std::nullopt;
    const auto nonce = first(*attrs, 'r'), salt64 = first(*attrs, 's'), count = first(*attrs, 'i');
    if (!nonce || !salt64 || !count || !nonce->starts_with(clientNonce) || nonce->size() == clientNonce.size())
        return std::nullopt;
    const auto salt = nw::xmpp::decodeBase64(*salt64);  // the base64 reader has a target of its own
    const long iterations = iterationCount(*count);
    if (!salt || salt->empty() || iterations == 0) return std::nullopt;

    const std::string salted = saltedPassword(md, *salt, iterations);
    const std::string withoutProof = "c=" + base64(gs2 + std::string(bindingData)) + ",r=" + std::string(*nonce);
    const std::string authMessage = "n=" + std::string(kUser) + ",r=" + std::string(clientNonce) + "," +
                                    std::string(serverFirst) + "," + withoutProof;
    const std::string clientKey = mac(md, salted, "Client Key");
    const std::string signature = mac(md, hash(md, clientKey), authMessage);
    std::string proof = clientKey;
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ signature[i]);
    return Expected{withoutProof + ",p=" + base64(proof), mac(md, mac(md, salted, "Server Key"), authMessage)};
}

// Whether RFC 5802 has the client take `serverFinal` as the proof `signature`.
bool proves(std::string_view serverFinal, const std::string& signature) {
    const auto attrs = attributes(serverFinal);
    if (!attrs || first(*attrs, 'e')) return false;
    const auto v = first(*attrs, 'v');
    if (!v) return false;
    const auto got = nw::xmpp::decodeBase64(*v);
    return got && *got == signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    constexpr ScramHash kHashes[] = {ScramHash::Sha1, ScramHash::Sha256, ScramHash::Sha512, ScramHash::Sha256};
    const ScramHash h = kHashes[data[0] & 3];
    const EVP_MD* md = h == ScramHash::Sha1 ? EVP_sha1() : h == ScramHash::Sha256 ? EVP_sha256() : EVP_sha512();
    const std::string bindingData(32, '\x5A');
    const nw::xmpp::ScramBinding bindings[] = {
        {'n', {}}, {'y', {}}, {'p', {"tls-exporter", bindingData}}, {'p', {"tls-server-end-point", bindingData}}};
    const nw::xmpp::ScramBinding& binding = bindings[(data[0] >> 2) & 3];
    const std::string_view clientNonce = kNonces[(data[0] >> 4) & 1];
    const std::string gs2 = binding.flag == 'p' ? "p=" + binding.binding.type + ",," : std::string(1, binding.flag) + ",,";

    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = std::min(rest.find('\0'), rest.size());
    const std::string serverFirst = cheapened(rest.substr(0, nul));
    std::string serverFinal(rest.substr(std::min(nul + 1, rest.size())));

    nw::xmpp::ScramClient client(h, std::string(kUser), std::string(kPassword), binding, std::string(clientNonce));
    // Before the client-final message, no server-final message proves anything.
    if (client.verify(serverFinal)) std::abort();
    const auto want = expected(md, gs2, clientNonce, serverFirst, binding.flag == 'p' ? bindingData : "");
    const auto got = client.clientFinal(serverFirst);
    if (got.has_value() != want.has_value()) std::abort();
    if (!got) {
        if (got.error().text.empty()) std::abort();
        return 0;
    }
    if (*got != want->clientFinal) std::abort();

    if (const std::size_t at = serverFinal.find("@@"); at != std::string::npos)
        serverFinal.replace(at, 2, base64(want->serverSignature));
    const auto verdict = client.verify(serverFinal);
    if (verdict.has_value() != proves(serverFinal, want->serverSignature)) std::abort();
    if (!verdict && verdict.error().text.empty()) std::abort();
    return 0;
}
