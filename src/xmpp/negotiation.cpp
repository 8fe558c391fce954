#include "xmpp/negotiation.h"

#include <cstdint>
#include <memory>
#include <string>

#include "util/hex.h"
#include "util/random.h"
#include "util/text.h"
#include "transport/address.h"
#include "xml/escape.h"
#include "xmpp/elements.h"
#include "xmpp/sasl.h"
#include "xmpp/scram.h"

namespace nw::xmpp {

namespace {
const char* const kNsChannelBinding = "urn:xmpp:sasl-cb:0";
}

StreamFeatures featuresFrom(const XmlNode& features) {
    StreamFeatures f;
    for (const auto& c : features.children) {
        if (c.name.is(kNsTls, "starttls")) f.starttlsOffered = true;
        if (c.name.is(kNsSasl, "mechanisms")) {
            for (const auto& m : c.children) {
                if (m.name.local == "mechanism") f.mechanisms.push_back(m.text);
            }
        }
        if (c.name.is(kNsChannelBinding, "sasl-channel-binding")) {
            if (!f.channelBindings) f.channelBindings.emplace();
            for (const auto& b : c.children) {
                if (b.name.is(kNsChannelBinding, "channel-binding")) f.channelBindings->push_back(b.attr("type"));
            }
        }
    }
    return f;
}

SaslFailure saslFailureFrom(const XmlNode& failure) {
    SaslFailure f;
    for (const auto& c : failure.children) {
        if (c.name.local != "text") f.condition = c.name.local;
    }
    f.text = failure.childText("text");
    return f;
}

namespace {

// The login's end at a SASL failure element.
Error authFailure(const XmlNode& failure) {
    const SaslFailure f = saslFailureFrom(failure);
    return makeError("auth failure: " + cutText(f.text.empty() ? f.condition : f.text));
}

Error notAnOutcome(const XmlNode& el) {
    return makeError("expected <success> or <failure>, got <" + cutText(el.name.local) + "> in " + cutText(el.name.ns));
}

// A number from the random source. Without one the session cannot go on,
// and the run ends with its own status.
Result<std::uint64_t> drawRandom() {
    auto drawn = randomNumber();
    if (!drawn) return Error{"Failed to read random bytes: " + drawn.errorText(), Error::Kind::NoRandom};
    return *drawn;
}

// Checks the name of the start tag against the expected element.
Result<void> expectName(const StartTag& tag, const char* local, const char* ns) {
    if (tag.name.local != local) {
        return makeError(std::string("expected element type <") + local + "> but have <" + cutText(tag.name.local) +
                         ">");
    }
    if (tag.name.ns != ns) {
        return makeError(std::string("expected element <") + local + "> in name space " + ns + " but have " +
                         (tag.name.ns.empty() ? "no name space" : cutText(tag.name.ns)));
    }
    return {};
}

// Reads the next element whole, after checking its name when `local` is set.
Result<XmlNode> readNextNamed(XmlReader& reader, const char* local = nullptr, const char* ns = nullptr) {
    const StartTag tag = TRY(reader.nextStartTag());
    if (local) TRY(expectName(tag, local, ns));
    return reader.readRestOf(tag);
}

class Negotiation {
public:
    Negotiation(XmppSession& session, const SessionOptions& options, const Echo& echo, bool requireStartTls)
        : s_(session), o_(options), echo_(echo), requireStartTls_(requireStartTls) {}

    Result<void> run();

private:
    Connection& conn() { return *s_.connection; }
    XmlReader& reader() { return *s_.reader; }

    Result<StreamFeatures> beginStream();
    Result<void> login(const StreamFeatures& features);
    Result<void> digestMd5();
    Result<void> scram(const ScramChoice& choice);
    Result<void> outcome();
    Result<void> bindAndAnnounce();

    XmppSession& s_;
    const SessionOptions& o_;
    const Echo& echo_;
    const bool requireStartTls_;
    std::string localPart_;
    std::string domain_;
};

Result<StreamFeatures> Negotiation::beginStream() {
    // A fresh reader per stream: whatever the old one held is of the old stream.
    s_.reader = std::make_unique<XmlReader>(conn(), o_.debug ? echo_ : Echo());

    TRY(conn().write("<?xml version='1.0'?>\n<stream:stream to='" + escapeXml(domain_) + "' xmlns='" + kNsClient +
                     "'\n xmlns:stream='" + kNsStreams + "' version='1.0'>\n"));

    conn().setWaitingFor("the server's stream header");
    const StartTag tag = TRY(reader().nextStartTag());
    if (!tag.name.is(kNsStreams, "stream")) {
        return makeError("expected <stream> but got <" + cutText(tag.name.local) + "> in " + cutText(tag.name.ns));
    }

    conn().setWaitingFor("the stream features");
    return featuresFrom(TRY(prefixed("unmarshal <features>: ", readNextNamed(reader(), "features", kNsStreams))));
}

Result<void> Negotiation::run() {
    const std::string& user = o_.username;
    size_t at = user.find('@');
    if (!user.empty() && at == std::string::npos) {
        return makeError("xmpp: invalid username (want user@domain): " + cutText(user));
    }
    if (at != std::string::npos) {
        localPart_ = user.substr(0, at);
        domain_ = user.substr(at + 1);
    } else if (user.empty()) {
        // An anonymous login names the host it connects to.
        domain_ = serverHost(o_.server);
    }

    StreamFeatures features = TRY(beginStream());
    if (requireStartTls_ && !features.starttlsOffered && !conn().isTls())
        return makeError("the server offers no STARTTLS: refusing to log in without TLS");
    if (features.starttlsOffered) {
        (void)conn().write(std::string("<starttls xmlns='") + kNsTls + "'/>\n");
        conn().setWaitingFor("the STARTTLS reply");
        TRY(prefixed("unmarshal <proceed>: ", readNextNamed(reader(), "proceed", kNsTls)));
        TRY(prefixed("starttls handshake: ", conn().startTls(domain_)));
        features = TRY(beginStream());
    }
    TRY(login(features));
    TRY(beginStream());  // its features are not used
    return bindAndAnnounce();
}

Result<void> Negotiation::login(const StreamFeatures& features) {
    const std::string auth = std::string("<auth xmlns='") + kNsSasl + "' mechanism='";

    if (o_.username.empty() && o_.password.empty()) {
        bool offered = false;
        for (const auto& m : features.mechanisms) offered = offered || m == "ANONYMOUS";
        if (!offered) {
            return makeError(
                "ANONYMOUS authentication is not an option and username and password were not specified");
        }
        (void)conn().write(auth + "ANONYMOUS' />\n");
        return outcome();
    }

    if (!conn().isTls()) return makeError("refusing to authenticate over unencrypted TCP connection");

    auto mechanism = chooseMechanism(features.mechanisms);
    if (!mechanism) {
        // SCRAM only where neither of the two is offered; its channel binding
        // is worked out only then.
        if (auto choice = chooseScram(features.mechanisms, features.channelBindings, conn().channelBinding())) {
            return scram(*choice);
        }
        return makeError("PLAIN authentication is not an option: " + cutText(formatMechanismList(features.mechanisms)));
    }
    if (*mechanism == "PLAIN") {
        (void)conn().write(auth + "PLAIN'>" + encodeBase64(plainMessage(localPart_, o_.password)) + "</auth>\n");
    } else {
        TRY(digestMd5());
    }
    return outcome();
}

Result<void> Negotiation::digestMd5() {
    (void)conn().write(std::string("<auth xmlns='") + kNsSasl + "' mechanism='DIGEST-MD5'/>\n");

    // A challenge is any element, whatever its name: its own text.
    conn().setWaitingFor("the SASL challenge");
    const XmlNode challenge = TRY(prefixed("unmarshal <challenge>: ", readNextNamed(reader())));
    const ChallengeFields fields = parseChallengeFields(TRY(decodeBase64(challenge.text)));
    const std::string cnonce = TRY(prefixed("DIGEST-MD5: no client nonce: ", newRandomId()));
    const std::string text = digestResponseText(localPart_, domain_, o_.password, fields, cnonce);
    (void)conn().write(std::string("<response xmlns='") + kNsSasl + "'>" + encodeBase64(text) + "</response>\n");

    // The server's rspauth is decoded to catch a broken reply, not verified.
    conn().setWaitingFor("the second SASL challenge");
    const XmlNode second = TRY(prefixed("unmarshal <challenge>: ", readNextNamed(reader())));
    // A failure here is the outcome: the server has refused the response.
    if (second.name.is(kNsSasl, "failure")) return authFailure(second);
    TRY(decodeBase64(second.text));

    (void)conn().write(std::string("<response xmlns='") + kNsSasl + "'/>\n");
    return {};
}

Result<void> Negotiation::scram(const ScramChoice& choice) {
    // Every failure of the exchange is named by the mechanism.
    const std::string name = choice.mechanism + ": ";
    const std::string password = TRY(prefixed(name + "the password cannot be used: ", saslPrep(o_.password)));
    // 24 random bytes, 32 characters of base64.
    std::string raw;
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t drawn = TRY(drawRandom());
        for (int b = 0; b < 8; ++b) raw.push_back(static_cast<char>(drawn >> (8 * b)));
    }
    ScramClient client(choice.hash, localPart_, password, choice.binding, encodeBase64(raw));

    (void)conn().write(std::string("<auth xmlns='") + kNsSasl + "' mechanism='" + choice.mechanism + "'>" +
                       encodeBase64(client.clientFirst()) + "</auth>\n");
    conn().setWaitingFor("the SASL challenge");
    const XmlNode challenge = TRY(readElement(reader()));
    if (challenge.name.is(kNsSasl, "failure")) return authFailure(challenge);
    if (!challenge.name.is(kNsSasl, "challenge")) {
        return makeError("expected <challenge> or <failure>, got <" + cutText(challenge.name.local) + "> in " +
                         cutText(challenge.name.ns));
    }
    const std::string reply = TRY(prefixed(name, client.clientFinal(TRY(decodeBase64(challenge.text)))));
    (void)conn().write(std::string("<response xmlns='") + kNsSasl + "'>" + encodeBase64(reply) + "</response>\n");

    // The server's signature comes with its success, or in a last
    // challenge that an empty response answers. Nothing more is sent unless
    // it proves that the server knows the password.
    conn().setWaitingFor("the authentication outcome");
    const XmlNode last = TRY(readElement(reader()));
    if (last.name.is(kNsSasl, "failure")) return authFailure(last);
    if (!last.name.is(kNsSasl, "success") && !last.name.is(kNsSasl, "challenge")) return notAnOutcome(last);
    TRY(prefixed(name, client.verify(TRY(decodeBase64(last.text)))));
    if (last.name.is(kNsSasl, "success")) return {};
    (void)conn().write(std::string("<response xmlns='") + kNsSasl + "'/>\n");
    return outcome();
}

Result<void> Negotiation::outcome() {
    conn().setWaitingFor("the authentication outcome");
    const XmlNode el = TRY(readElement(reader()));
    if (el.name.is(kNsSasl, "failure")) return authFailure(el);
    if (el.name.is(kNsSasl, "success")) return {};
    return notAnOutcome(el);
}

Result<void> Negotiation::bindAndAnnounce() {
    const std::string id = hexNoPad(TRY(drawRandom()));

    (void)conn().write("<iq type='set' id='" + id + "'><bind xmlns='" + kNsBind + "'></bind></iq>\n");
    conn().setWaitingFor("the bind reply");
    const XmlNode reply = TRY(prefixed("unmarshal <iq>: ", readNextNamed(reader(), "iq", kNsClient)));
    // Its type and id are not looked at.
    if (reply.child("bind", kNsBind) == nullptr) return makeError("<iq> result missing <bind>");

    if (o_.session) {
        (void)conn().write("<iq to='" + escapeXml(domain_) + "' type='set' id='" + id + "'><session xmlns='" +
                           kNsSession + "'/></iq>");
    }
    (void)conn().write("<presence xml:lang='en'><show>" + escapeXml(o_.status) + "</show><status>" +
                       escapeXml(o_.statusMessage) + "</status></presence>");
    return {};
}

}  // namespace

Result<void> negotiateStream(XmppSession& session, const SessionOptions& options, const Echo& echo,
                             bool requireStartTls) {
    return Negotiation(session, options, echo, requireStartTls).run();
}

}  // namespace nw::xmpp
