// SCRAM (RFC 5802, RFC 7677, with SHA-512 alike): the choice among the SCRAM
// forms a server offers, the client's two messages, the check of the server's
// signature, and SASLprep. Nothing here touches the network: the nonce and the
// channel-binding data come in from the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/result.h"
#include "transport/bytestream.h"

namespace nw::xmpp {

enum class ScramHash { Sha1, Sha256, Sha512 };

// How the login is tied to the TLS session (the GS2 header's first field):
// 'n' not at all, 'y' it could be but the server shows no sign of channel
// binding, 'p' bound to `binding`.
struct ScramBinding {
    char flag = 'n';
    transport::ChannelBinding binding;  // with 'p' only
};

struct ScramChoice {
    std::string mechanism;  // as the server named it, e.g. "SCRAM-SHA-256-PLUS"
    ScramHash hash = ScramHash::Sha1;
    ScramBinding binding;
};

// The SCRAM form to use, from the server's mechanisms, the channel-binding
// types it lists (nullopt when it sends no such list) and what the session
// can bind to, in the order it prefers them (none without TLS). A -PLUS form
// binds to the first of the session's types that the server lists. nullopt
// when no SCRAM form is offered.
std::optional<ScramChoice> chooseScram(const std::vector<std::string>& mechanisms,
                                       const std::optional<std::vector<std::string>>& bindingTypes,
                                       const std::vector<transport::ChannelBinding>& session);

// SASLprep (RFC 4013) of a stored string: unassigned code points are refused.
// Fails with "SASLprep: " and the library's reason.
Result<std::string> saslPrep(std::string_view text);

// Iteration counts a server may ask for. Below the floor the password is too
// cheap to guess from the exchange; above the ceiling the computation would
// run past any time limit of the opening.
inline constexpr long kScramMinIterations = 4096;
inline constexpr long kScramMaxIterations = 1000000;

// One exchange. `password` has been through SASLprep; `nonce` is printable
// ASCII without commas.
class ScramClient {
public:
    ScramClient(ScramHash hash, std::string username, std::string password, ScramBinding binding, std::string nonce);

    // The client-first message: GS2 header, n=, r=.
    std::string clientFirst() const;
    // The client-final message for the server-first message; fails with a
    // text that says what in the server's message cannot be used, or with a
    // time-out when the key's derivation would end after `deadline`.
    Result<std::string> clientFinal(std::string_view serverFirst, const Deadline& deadline = Deadline::none());
    // Checks the server-final message (v= or e=) against what clientFinal() worked out.
    Result<void> verify(std::string_view serverFinal) const;

private:
    std::string gs2Header() const;
    std::string firstBare() const;

    ScramHash hash_;
    std::string username_, password_;
    ScramBinding binding_;
    std::string nonce_;
    std::string serverSignature_;  // set by clientFinal()
};

}  // namespace nw::xmpp
