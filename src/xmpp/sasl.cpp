#include "xmpp/sasl.h"

#include <openssl/evp.h>

#include <array>

#include "util/hex.h"
#include "util/space.h"

namespace nw::xmpp {

// ---------------------------------------------------------------- base64

std::string encodeBase64(std::string_view in) {
    if (in.empty()) return {};
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock takes an int length; a SASL message is nowhere near that.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

namespace {

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

Error illegalAt(size_t offset) { return makeError("illegal base64 data at input byte " + std::to_string(offset)); }

}  // namespace

// Standard alphabet with "=" padding. Line feeds and carriage returns are
// skipped wherever they stand; every other byte outside the alphabet is an
// error at its own offset. An incomplete group at the end is an error at the
// offset where that group began; a "=" missing after a first "=" at the very
// end is an error at the input's length; anything but line breaks after the
// padding is an error at its offset.
Result<std::string> decodeBase64(std::string_view in) {
    std::string out;
    out.reserve(in.size() / 4 * 3 + 3);
    size_t i = 0;
    const size_t n = in.size();
    while (true) {
        std::array<int, 4> q{};
        size_t have = 0;
        size_t groupStart = 0;
        size_t padAt = n;  // offset of the first "=" in this group, if any
        while (have < 4) {
            if (i == n) break;
            char c = in[i];
            if (isLineBreak(c)) {
                ++i;
                continue;
            }
            if (have == 0) groupStart = i;
            if (c == '=') {
                padAt = i;
                break;
            }
            int v = base64Value(static_cast<unsigned char>(c));
            if (v < 0) return illegalAt(i);
            q[have++] = v;
            ++i;
        }
        if (have == 4) {
            out.push_back(static_cast<char>((q[0] << 2) | (q[1] >> 4)));
            out.push_back(static_cast<char>(((q[1] & 0xf) << 4) | (q[2] >> 2)));
            out.push_back(static_cast<char>(((q[2] & 0x3) << 6) | q[3]));
            continue;
        }
        if (padAt == n) {
            // End of input.
            if (have == 0) return out;
            return illegalAt(groupStart);
        }
        // A "=" at position `have` of the group.
        if (have < 2) return illegalAt(padAt);
        i = padAt + 1;
        if (have == 2) {
            while (i < n && isLineBreak(in[i])) ++i;
            if (i == n) return illegalAt(n);
            if (in[i] != '=') return illegalAt(i);
            ++i;
        }
        while (i < n && isLineBreak(in[i])) ++i;
        if (i < n) return illegalAt(i);
        out.push_back(static_cast<char>((q[0] << 2) | (q[1] >> 4)));
        if (have == 3) out.push_back(static_cast<char>(((q[1] & 0xf) << 4) | (q[2] >> 2)));
        return out;
    }
}

// ---------------------------------------------------------------- mechanisms

std::optional<std::string> chooseMechanism(const std::vector<std::string>& mechanisms) {
    for (const auto& m : mechanisms) {
        if (m == "PLAIN" || m == "DIGEST-MD5") return m;
    }
    return std::nullopt;
}

std::string formatMechanismList(const std::vector<std::string>& mechanisms) {
    std::string s = "[";
    for (size_t i = 0; i < mechanisms.size(); ++i) {
        if (i) s += ' ';
        s += mechanisms[i];
    }
    s += ']';
    return s;
}

std::string plainMessage(const std::string& localPart, const std::string& password) {
    std::string m;
    m.push_back('\0');
    m += localPart;
    m.push_back('\0');
    m += password;
    return m;
}

// ---------------------------------------------------------------- DIGEST-MD5

std::string digestBytes(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(out), len);
}

namespace {

std::string md5Raw(std::string_view data) { return digestBytes(EVP_md5(), data); }

std::string fieldOrEmpty(const ChallengeFields& fields, const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

}  // namespace

// RFC 2831, qop "auth", no authorization identity.
std::string digestMd5Response(const std::string& localPart, const std::string& realm, const std::string& password,
                              const std::string& nonce, const std::string& cnonce, const std::string& nc,
                              const std::string& digestUri) {
    std::string a1 = md5Raw(localPart + ":" + realm + ":" + password) + ":" + nonce + ":" + cnonce;
    std::string a2 = "AUTHENTICATE:" + digestUri;
    std::string kd = hexBytes(md5Raw(a1)) + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + hexBytes(md5Raw(a2));
    return hexBytes(md5Raw(kd));
}

ChallengeFields parseChallengeFields(std::string_view challenge) {
    ChallengeFields fields;
    size_t start = 0;
    while (start <= challenge.size()) {
        size_t comma = challenge.find(',', start);
        if (comma == std::string_view::npos) comma = challenge.size();
        std::string_view piece = trimWhiteSpace(challenge.substr(start, comma - start));
        start = comma + 1;
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = piece.substr(0, eq);
        std::string_view value = piece.substr(eq + 1);
        // An empty value or a lone double quote is taken as it stands.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        fields[std::string(name)] = std::string(value);
    }
    return fields;
}

std::string digestResponseText(const std::string& localPart, const std::string& domain,
                               const std::string& password, const ChallengeFields& fields,
                               const std::string& cnonce) {
    const std::string realm = fieldOrEmpty(fields, "realm");
    const std::string nonce = fieldOrEmpty(fields, "nonce");
    const std::string qop = fieldOrEmpty(fields, "qop");
    const std::string charset = fieldOrEmpty(fields, "charset");
    const std::string nc = "00000001";
    const std::string digestUri = "xmpp/" + domain;
    const std::string response = digestMd5Response(localPart, realm, password, nonce, cnonce, nc, digestUri);

    std::string s;
    s += "username=\"" + localPart + "\"";
    s += ", realm=\"" + realm + "\"";
    s += ", nonce=\"" + nonce + "\"";
    s += ", cnonce=\"" + cnonce + "\"";
    s += ", nc=" + nc;
    s += ", qop=" + qop;
    s += ", digest-uri=\"" + digestUri + "\"";
    s += ", response=" + response;
    s += ", charset=" + charset;
    return s;
}

}  // namespace nw::xmpp
