#include "xmpp/negotiation.h"

#include <memory>
#include <optional>
#include <string>

#include "util/hex.h"
#include "util/random.h"
#include "util/text.h"
#include "xmpp/address.h"
#include "xmpp/escape.h"
#include "xmpp/sasl.h"

namespace nw::xmpp {

StreamFeatures featuresFrom(const XmlNode& features) {
    StreamFeatures f;
    for (const auto& c : features.children) {
        if (c.name.is(kNsTls, "starttls")) f.starttlsOffered = true;
        if (c.name.is(kNsSasl, "mechanisms")) {
            for (const auto& m : c.children) {
                if (m.name.local == "mechanism") f.mechanisms.push_back(m.text);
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

BindReply bindReplyFrom(const XmlNode& iq) {
    BindReply r;
    if (const XmlNode* bind = iq.child("bind", kNsBind)) {
        r.hasBind = true;
        r.jid = bind->childText("jid");
    }
    return r;
}

namespace {

std::string namespaceOrNone(const std::string& ns) { return ns.empty() ? "no name space" : ns; }

// Checks the name of the start tag against the expected element.
Result<void> expectName(const StartTag& tag, const char* local, const char* ns) {
    if (tag.name.local != local) {
        return makeError(std::string("expected element type <") + local + "> but have <" + tag.name.local + ">");
    }
    if (tag.name.ns != ns) {
        return makeError(std::string("expected element <") + local + "> in name space " + ns + " but have " +
                         namespaceOrNone(tag.name.ns));
    }
    return {};
}

// Reads the next element whole, after checking its name when `local` is set.
Result<XmlNode> readNextNamed(XmlReader& reader, const char* local, const char* ns) {
    auto tag = reader.nextStartTag();
    if (!tag) return tag.error();
    if (local) {
        auto named = expectName(*tag, local, ns);
        if (!named) return named.error();
    }
    return reader.readRestOf(*tag);
}

Result<StreamFeatures> readFeatures(XmlReader& reader) {
    auto node = readNextNamed(reader, "features", kNsStreams);
    if (!node) return node.error();
    return featuresFrom(*node);
}

Result<void> readProceed(XmlReader& reader) {
    auto node = readNextNamed(reader, "proceed", kNsTls);
    if (!node) return node.error();
    return {};
}

// Any element, whatever its name: its own text.
Result<std::string> readChallenge(XmlReader& reader) {
    auto node = readNextNamed(reader, nullptr, nullptr);
    if (!node) return node.error();
    return std::move(node->text);
}

Result<BindReply> readBindReply(XmlReader& reader) {
    auto node = readNextNamed(reader, "iq", kNsClient);
    if (!node) return node.error();
    return bindReplyFrom(*node);
}

class Negotiation {
public:
    Negotiation(XmppSession& session, const SessionOptions& options, const Echo& echo)
        : s_(session), o_(options), echo_(echo) {}

    Result<void> run();

private:
    Connection& conn() { return *s_.connection; }
    XmlReader& reader() { return *s_.reader; }

    Result<StreamFeatures> beginStream();
    Result<void> login(const StreamFeatures& features);
    Result<void> digestMd5();
    Result<void> outcome();
    Result<void> bindAndAnnounce();

    XmppSession& s_;
    const SessionOptions& o_;
    const Echo& echo_;
    std::string localPart_;
    std::string domain_;
};

Result<StreamFeatures> Negotiation::beginStream() {
    // A fresh reader per stream: whatever the old one held is of the old stream.
    s_.reader = std::make_unique<XmlReader>(conn(), o_.debug ? echo_ : Echo());

    std::string header = "<?xml version='1.0'?>\n<stream:stream to='" + escapeXml(domain_) + "' xmlns='" +
                         kNsClient + "'\n xmlns:stream='" + kNsStreams + "' version='1.0'>\n";
    auto w = conn().write(header);
    if (!w) return w.error();

    conn().setWaitingFor("the server's stream header");
    auto tag = reader().nextStartTag();
    if (!tag) return tag.error();
    if (tag->name.local != "stream" || tag->name.ns != kNsStreams) {
        return makeError("expected <stream> but got <" + tag->name.local + "> in " + tag->name.ns);
    }

    conn().setWaitingFor("the stream features");
    auto features = readFeatures(reader());
    if (!features) return prefixed("unmarshal <features>: ", features.error());
    return features;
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

    auto features = beginStream();
    if (!features) return features.error();

    if (features->starttlsOffered) {
        (void)conn().write(std::string("<starttls xmlns='") + kNsTls + "'/>\n");
        conn().setWaitingFor("the STARTTLS reply");
        auto proceed = readProceed(reader());
        if (!proceed) return prefixed("unmarshal <proceed>: ", proceed.error());
        auto tls = conn().startTls(domain_);
        if (!tls) return prefixed("starttls handshake: ", tls.error());
        features = beginStream();
        if (!features) return features.error();
    }

    auto loggedIn = login(*features);
    if (!loggedIn) return loggedIn;

    auto second = beginStream();
    if (!second) return second.error();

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
        return makeError("PLAIN authentication is not an option: " + formatMechanismList(features.mechanisms));
    }
    if (*mechanism == "PLAIN") {
        (void)conn().write(auth + "PLAIN'>" + encodeBase64(plainMessage(localPart_, o_.password)) + "</auth>\n");
    } else {
        auto exchanged = digestMd5();
        if (!exchanged) return exchanged;
    }
    return outcome();
}

Result<void> Negotiation::digestMd5() {
    (void)conn().write(std::string("<auth xmlns='") + kNsSasl + "' mechanism='DIGEST-MD5'/>\n");

    conn().setWaitingFor("the SASL challenge");
    auto challenge = readChallenge(reader());
    if (!challenge) return prefixed("unmarshal <challenge>: ", challenge.error());
    auto decoded = decodeBase64(*challenge);
    if (!decoded) return decoded.error();

    ChallengeFields fields = parseChallengeFields(*decoded);
    auto cnonce = newRandomId();
    if (!cnonce) return prefixed("DIGEST-MD5: no client nonce: ", cnonce.error());
    std::string text = digestResponseText(localPart_, domain_, o_.password, fields, *cnonce);
    (void)conn().write(std::string("<response xmlns='") + kNsSasl + "'>" + encodeBase64(text) + "</response>\n");

    // The server's rspauth is decoded to catch a broken reply, not verified.
    conn().setWaitingFor("the second SASL challenge");
    auto second = readChallenge(reader());
    if (!second) return prefixed("unmarshal <challenge>: ", second.error());
    auto secondDecoded = decodeBase64(*second);
    if (!secondDecoded) return secondDecoded.error();

    (void)conn().write(std::string("<response xmlns='") + kNsSasl + "'/>\n");
    return {};
}

Result<void> Negotiation::outcome() {
    conn().setWaitingFor("the authentication outcome");
    auto el = readElement(reader());
    if (!el) return el.error();
    if (el->name.is(kNsSasl, "failure")) {
        const SaslFailure f = saslFailureFrom(*el);
        return makeError("auth failure: " + (f.text.empty() ? f.condition : f.text));
    }
    if (el->name.is(kNsSasl, "success")) return {};
    return makeError("expected <success> or <failure>, got <" + el->name.local + "> in " + el->name.ns);
}

Result<void> Negotiation::bindAndAnnounce() {
    auto drawn = randomNumber();
    if (!drawn) return Error{"Failed to read random bytes: " + drawn.errorText(), Error::Kind::NoRandom};
    const std::string id = hexNoPad(*drawn);

    (void)conn().write("<iq type='set' id='" + id + "'><bind xmlns='" + kNsBind + "'></bind></iq>\n");
    conn().setWaitingFor("the bind reply");
    auto reply = readBindReply(reader());
    if (!reply) return prefixed("unmarshal <iq>: ", reply.error());
    if (!reply->hasBind) return makeError("<iq> result missing <bind>");
    s_.boundJid = reply->jid;
    s_.domain = domain_;

    if (o_.session) {
        (void)conn().write("<iq to='" + escapeXml(domain_) + "' type='set' id='" + id + "'><session xmlns='" +
                           kNsSession + "'/></iq>");
    }
    (void)conn().write("<presence xml:lang='en'><show>" + escapeXml(o_.status) + "</show><status>" +
                       escapeXml(o_.statusMessage) + "</status></presence>");
    return {};
}

}  // namespace

Result<void> negotiateStream(XmppSession& session, const SessionOptions& options, const Echo& echo) {
    return Negotiation(session, options, echo).run();
}

}  // namespace nw::xmpp
