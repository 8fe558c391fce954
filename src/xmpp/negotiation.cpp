#include "xmpp/negotiation.h"

#include <cstdint>
#include <memory>
#include <string>

#include "util/hex.h"
#include "util/random.h"
#include "util/text.h"
#include "transport/tls.h"
#include "xml/escape.h"
#include "xmpp/elements.h"
#include "xmpp/sasl.h"
#include "xmpp/stream_reader.h"
#include "xmpp/scram.h"

namespace nw::xmpp {

StreamFeatures featuresFrom(const xml::XmlNode& features) {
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

namespace {

// The login's end at a SASL failure element.
Error authFailure(const xml::XmlNode& failure) {
    const ErrorParts f = errorParts(failure, nullptr, ConditionChild::Last);
    return makeError("auth failure: " + cutText(f.text.empty() ? f.condition : f.text));
}

// The login's end at an element that is neither `wanted` nor a failure.
Error unexpectedOutcome(const char* wanted, const xml::XmlNode& el) {
    return makeError(std::string("expected <") + wanted + "> or <failure>, got <" + cutText(el.name.local) + "> in " +
                     cutText(el.name.ns));
}

// Checks the name of the start tag against the expected element.
Result<void> expectName(const xml::StartTag& tag, const char* local, const char* ns) {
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
Result<xml::XmlNode> readNextNamed(xml::XmlReader& reader, const char* local, const char* ns) {
    NW_TRY_ASSIGN(const xml::StartTag tag, reader.nextStartTag());
    if (local) NW_TRY(expectName(tag, local, ns));
    return reader.readRestOf(tag);
}

class Negotiation {
public:
    Negotiation(XmppSession& session, const SessionOptions& options, const StreamPlan& plan, const Echo& echo,
                const RandomSource& random)
        : s_(session), o_(options), echo_(echo), requireStartTls_(plan.requireStartTls), random_(random),
          domain_(plan.domain) {}

    Result<void> run();

private:
    transport::Connection& conn() { return *s_.connection; }
    xml::XmlReader& reader() { return *s_.reader; }

    // What the server is waited for at each step names a time-out there.
    template <class T>
    Result<T> awaiting(std::string_view what, Result<T> r) {
        return conn().deadline().worded(std::move(r), what);
    }
    // The next element whole, after checking its name when `local` is set.
    Result<xml::XmlNode> readNamed(std::string_view what, const char* local = nullptr, const char* ns = nullptr) {
        return awaiting(what, readNextNamed(reader(), local, ns));
    }
    // The next recognised top-level element.
    Result<xml::XmlNode> readRecognised(std::string_view what) { return awaiting(what, readElement(reader())); }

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
    const RandomSource& random_;
    const std::string domain_;
    std::string localPart_;
    bool headerSeen_ = false;  // a stream header came from the server
};

Result<StreamFeatures> Negotiation::beginStream() {
    // A fresh reader per stream: whatever the old one held is of the old stream.
    Echo echo = o_.debug ? echo_ : Echo();
    // The answer to the first plain stream header: a direct-TLS port answers
    // it with a TLS record (an alert) or drops the connection.
    std::shared_ptr<std::string> first;  // its first two bytes
    if (!headerSeen_ && !conn().isTls()) {
        first = std::make_shared<std::string>();
        echo = [first, echo](std::string_view block) {
            if (first->size() < 2) first->append(block.substr(0, 2 - first->size()));
            if (echo) echo(block);
        };
    }
    s_.reader = streamReader(conn(), std::move(echo));

    NW_TRY(awaiting("the server to take the stream header",
                    conn().write("<?xml version='1.0'?>\n<stream:stream to='" + xml::escapeXml(domain_) + "' xmlns='" +
                                 kNsClient + "'\n xmlns:stream='" + kNsStreams + "' version='1.0'>\n")));

    auto header = reader().nextStartTag();
    if (!header && first && !header.error().timedOut() &&
        (first->empty() || (first->size() >= 2 && transport::startsTlsRecord(*first))))
        return withNote(header.error(), "is this a direct TLS port? then set notls = false");
    NW_TRY_ASSIGN(const xml::StartTag tag, awaiting("the server's stream header", std::move(header)));
    headerSeen_ = true;
    if (!tag.name.is(kNsStreams, "stream")) {
        return makeError("expected <stream> but got <" + cutText(tag.name.local) + "> in " + cutText(tag.name.ns));
    }

    NW_TRY_ASSIGN(const xml::XmlNode features,
                  prefixed("unmarshal <features>: ", readNamed("the stream features", "features", kNsStreams)));
    return featuresFrom(features);
}

Result<void> Negotiation::run() {
    const std::string& user = o_.username;
    size_t at = user.find('@');
    if (!user.empty() && at == std::string::npos) {
        return makeError("xmpp: invalid username (want user@domain): " + cutText(user));
    }
    if (at != std::string::npos) localPart_ = user.substr(0, at);

    NW_TRY_ASSIGN(StreamFeatures features, beginStream());
    if (requireStartTls_ && !features.starttlsOffered && !conn().isTls())
        return makeError("the server offers no STARTTLS: refusing to log in without TLS");
    if (features.starttlsOffered) {
        conn().sendUnchecked(std::string("<starttls xmlns='") + kNsTls + "'/>\n");
        NW_TRY(prefixed("unmarshal <proceed>: ", readNamed("the STARTTLS reply", "proceed", kNsTls)));
        NW_TRY(prefixed("starttls handshake: ", conn().startTls(domain_)));
        NW_TRY_ASSIGN(features, beginStream());
    }
    NW_TRY(login(features));
    NW_TRY(beginStream());  // its features are not used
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
        conn().sendUnchecked(auth + "ANONYMOUS' />\n");
        return outcome();
    }

    if (!conn().isTls()) return makeError("refusing to authenticate over unencrypted TCP connection");

    auto mechanism = chooseMechanism(features.mechanisms);
    if (!mechanism) {
        // SCRAM only where neither of the two is offered; its channel binding
        // is worked out only then.
        if (auto choice = chooseScram(features.mechanisms, features.channelBindings, conn().channelBindings())) {
            return scram(*choice);
        }
        return makeError("PLAIN authentication is not an option: " + cutText(formatMechanismList(features.mechanisms)));
    }
    if (*mechanism == "PLAIN") {
        conn().sendUnchecked(auth + "PLAIN'>" + encodeBase64(plainMessage(localPart_, o_.password)) + "</auth>\n");
    } else {
        NW_TRY(digestMd5());
    }
    return outcome();
}

Result<void> Negotiation::digestMd5() {
    conn().sendUnchecked(std::string("<auth xmlns='") + kNsSasl + "' mechanism='DIGEST-MD5'/>\n");

    // A challenge is any element, whatever its name: its own text.
    NW_TRY_ASSIGN(const xml::XmlNode challenge, prefixed("unmarshal <challenge>: ", readNamed("the SASL challenge")));
    NW_TRY_ASSIGN(const std::string decoded, decodeBase64(challenge.text));
    const ChallengeFields fields = parseChallengeFields(decoded);
    NW_TRY_ASSIGN(const std::uint64_t drawn, random_());
    const std::string cnonce = hexDigits(drawn, 16);
    const std::string text = digestResponseText(localPart_, domain_, o_.password, fields, cnonce);
    conn().sendUnchecked(std::string("<response xmlns='") + kNsSasl + "'>" + encodeBase64(text) + "</response>\n");

    // The server's rspauth is decoded to catch a broken reply, not verified.
    NW_TRY_ASSIGN(const xml::XmlNode second,
                  prefixed("unmarshal <challenge>: ", readNamed("the second SASL challenge")));
    // A failure here is the outcome: the server has refused the response.
    if (second.name.is(kNsSasl, "failure")) return authFailure(second);
    NW_TRY(decodeBase64(second.text));

    conn().sendUnchecked(std::string("<response xmlns='") + kNsSasl + "'/>\n");
    return {};
}

Result<void> Negotiation::scram(const ScramChoice& choice) {
    // Every failure of the exchange is named by the mechanism.
    const std::string name = choice.mechanism + ": ";
    NW_TRY_ASSIGN(const std::string password,
                  prefixed(name + "the password cannot be used: ", saslPrep(o_.password)));
    // 24 random bytes, 32 characters of base64.
    std::string raw;
    for (int i = 0; i < 3; ++i) {
        NW_TRY_ASSIGN(const std::uint64_t drawn, random_());
        for (int b = 0; b < 8; ++b) raw.push_back(static_cast<char>(drawn >> (8 * b)));
    }
    ScramClient client(choice.hash, localPart_, password, choice.binding, encodeBase64(raw));

    conn().sendUnchecked(std::string("<auth xmlns='") + kNsSasl + "' mechanism='" + choice.mechanism + "'>" +
                         encodeBase64(client.clientFirst()) + "</auth>\n");
    NW_TRY_ASSIGN(const xml::XmlNode challenge, readRecognised("the SASL challenge"));
    if (challenge.name.is(kNsSasl, "failure")) return authFailure(challenge);
    if (!challenge.name.is(kNsSasl, "challenge")) return unexpectedOutcome("challenge", challenge);
    NW_TRY_ASSIGN(const std::string serverFirst, prefixed(name, decodeBase64(challenge.text)));
    NW_TRY_ASSIGN(const std::string reply, prefixed(name, client.clientFinal(serverFirst, conn().deadline())));
    conn().sendUnchecked(std::string("<response xmlns='") + kNsSasl + "'>" + encodeBase64(reply) + "</response>\n");

    // The server's signature comes with its success, or in a last
    // challenge that an empty response answers. Nothing more is sent unless
    // it proves that the server knows the password.
    NW_TRY_ASSIGN(const xml::XmlNode last, readRecognised("the authentication outcome"));
    if (last.name.is(kNsSasl, "failure")) return authFailure(last);
    if (!last.name.is(kNsSasl, "success") && !last.name.is(kNsSasl, "challenge")) return unexpectedOutcome("success", last);
    NW_TRY_ASSIGN(const std::string serverFinal, prefixed(name, decodeBase64(last.text)));
    NW_TRY(prefixed(name, client.verify(serverFinal)));
    if (last.name.is(kNsSasl, "success")) return {};
    conn().sendUnchecked(std::string("<response xmlns='") + kNsSasl + "'/>\n");
    return outcome();
}

Result<void> Negotiation::outcome() {
    NW_TRY_ASSIGN(const xml::XmlNode el, readRecognised("the authentication outcome"));
    if (el.name.is(kNsSasl, "failure")) return authFailure(el);
    if (el.name.is(kNsSasl, "success")) return {};
    return unexpectedOutcome("success", el);
}

Result<void> Negotiation::bindAndAnnounce() {
    NW_TRY_ASSIGN(const std::uint64_t drawn, random_());
    const std::string id = hexNoPad(drawn);

    conn().sendUnchecked("<iq type='set' id='" + id + "'><bind xmlns='" + kNsBind + "'></bind></iq>\n");
    NW_TRY_ASSIGN(const xml::XmlNode reply, prefixed("unmarshal <iq>: ", readNamed("the bind reply", "iq", kNsClient)));
    // Its type and id are not looked at.
    const xml::XmlNode* bind = reply.child("bind", kNsBind);
    if (bind == nullptr) return makeError("<iq> result missing <bind>");
    s_.boundJid = bind->childText("jid", kNsBind);

    if (o_.session) {
        conn().sendUnchecked("<iq to='" + xml::escapeXml(domain_) + "' type='set' id='" + id + "'><session xmlns='" +
                             kNsSession + "'/></iq>");
    }
    // A negative priority (RFC 6121 4.7.2.3): the server neither hands this
    // session the messages it stored for the account nor routes messages for
    // the bare address here, so that they still reach the account's owner.
    conn().sendUnchecked("<presence xml:lang='en'><show>" + xml::escapeXml(o_.status) + "</show><status>" +
                         xml::escapeXml(o_.statusMessage) + "</status><priority>-1</priority></presence>");
    return {};
}

}  // namespace

Result<void> negotiateStream(XmppSession& session, const SessionOptions& options, const StreamPlan& plan,
                             const Echo& echo, const RandomSource& random) {
    return Negotiation(session, options, plan, echo, random).run();
}

}  // namespace nw::xmpp
