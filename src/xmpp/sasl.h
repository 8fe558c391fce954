// The pure parts of the SASL login: base64, the mechanism choice, digests,
// the PLAIN message, and DIGEST-MD5's challenge fields and response text.
// Nothing here touches the network, so each piece can be checked on its own.
#pragma once

#include <openssl/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nw::xmpp {

// Standard base64 with "=" padding. Decoding skips line feeds and carriage
// returns, and fails with "illegal base64 data at input byte N" at any other
// byte outside the alphabet.
Result<std::string> decodeBase64(std::string_view in);
std::string encodeBase64(std::string_view in);

// The digest of `data` by `md`, as raw bytes; empty should the library fail.
std::string digestBytes(const EVP_MD* md, std::string_view data);

// The DIGEST-MD5 response value (RFC 2831, qop "auth", no authorization id).
std::string digestMd5Response(const std::string& localPart, const std::string& realm, const std::string& password,
                              const std::string& nonce, const std::string& cnonce, const std::string& nc,
                              const std::string& digestUri);

// The first of the server's mechanisms that is exactly "PLAIN" or exactly
// "DIGEST-MD5"; the server's order decides between the two.
std::optional<std::string> chooseMechanism(const std::vector<std::string>& mechanisms);

// "[a b c]": the entries joined by single blanks, "[]" for none.
std::string formatMechanismList(const std::vector<std::string>& mechanisms);

// The PLAIN message before encoding: NUL localPart NUL password.
std::string plainMessage(const std::string& localPart, const std::string& password);

// The fields of a decoded DIGEST-MD5 challenge. Cut at every comma (quoted or
// not), each piece trimmed and cut at its first "="; pieces without "=" are
// passed over; one pair of surrounding double quotes is removed from a value of
// two or more characters. A later field replaces an earlier one of the same name.
using ChallengeFields = std::map<std::string, std::string>;
ChallengeFields parseChallengeFields(std::string_view challenge);

// The DIGEST-MD5 response text: the nine fields username, realm, nonce, cnonce,
// nc, qop, digest-uri, response, charset, joined by ", ".
std::string digestResponseText(const std::string& localPart, const std::string& domain,
                               const std::string& password, const ChallengeFields& fields,
                               const std::string& cnonce);

}  // namespace nw::xmpp
