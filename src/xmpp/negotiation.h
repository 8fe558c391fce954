// Stream negotiation and login: stream header, STARTTLS, SASL (PLAIN,
// DIGEST-MD5, SCRAM, ANONYMOUS), second stream, bind, session, initial presence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/random.h"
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

// What the route decided for the stream: the domain that its header names
// (the user name's, or for an anonymous login the server's host), and
// whether a plain start must be upgraded by STARTTLS before the login.
struct StreamPlan {
    std::string domain;
    bool requireStartTls = false;
};

// With `debug` on, every block received goes to `echo`. With
// `plan.requireStartTls`, a plain connection whose server offers no STARTTLS
// ends the negotiation before anything but the stream header is sent. The
// bind id and the nonces are drawn from `random`.
Result<void> negotiateStream(XmppSession& session, const SessionOptions& options, const StreamPlan& plan,
                             const Echo& echo, const RandomSource& random);

}  // namespace nw::xmpp
