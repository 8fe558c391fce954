// Stream negotiation and login: stream header, STARTTLS, SASL (PLAIN,
// DIGEST-MD5, SCRAM, ANONYMOUS), second stream, bind, session, initial presence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "xmpp/session.h"

namespace nw::xmpp {

// What the login takes from the server's replies.
struct StreamFeatures {
    bool starttlsOffered = false;         // a starttls child in the TLS namespace
    std::vector<std::string> mechanisms;  // the texts of the SASL mechanisms, in order
    // The channel-binding types the server lists (urn:xmpp:sasl-cb:0), when it sends that list.
    std::optional<std::vector<std::string>> channelBindings;
};
StreamFeatures featuresFrom(const xml::XmlNode& features);

// The condition (the last child other than text) and the text of a SASL failure.
struct SaslFailure {
    std::string condition, text;
};
SaslFailure saslFailureFrom(const xml::XmlNode& failure);

// Where the session's random numbers come from (the bind id, SCRAM's client
// nonce), each drawn when the step that sends it comes. The caller decides
// what a failure of its source means for the run.
using RandomSource = std::function<Result<std::uint64_t>()>;

// The system's random source, a failure worded "Failed to read random bytes: …".
Result<std::uint64_t> systemRandom();

// With `debug` on, every block received goes to `echo`. With `requireStartTls`,
// a plain connection whose server offers no STARTTLS ends the negotiation
// before anything but the stream header is sent.
Result<void> negotiateStream(XmppSession& session, const SessionOptions& options, const Echo& echo,
                             bool requireStartTls = false, const RandomSource& random = systemRandom);

}  // namespace nw::xmpp
