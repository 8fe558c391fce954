// Incoming XML: a pull reader over expat's namespace-aware streaming parser,
// the recognised top-level elements, and the escaping of outgoing values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace nw::xmpp {

class Connection;
struct Element;

inline constexpr const char* kNsClient = "jabber:client";
inline constexpr const char* kNsStreams = "http://etherx.jabber.org/streams";
inline constexpr const char* kNsTls = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr const char* kNsSasl = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr const char* kNsBind = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr const char* kNsSession = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr const char* kNsStanzas = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline constexpr const char* kNsStreamErrors = "urn:ietf:params:xml:ns:xmpp-streams";

// Escapes a value for character data or a quoted attribute value.
std::string escapeXml(std::string_view text);

struct XmlName {
    std::string ns;     // empty when the element has no namespace
    std::string local;
    bool operator==(const XmlName&) const = default;
};

struct XmlAttr {
    XmlName name;
    std::string value;
};

struct StartTag {
    XmlName name;
    std::vector<XmlAttr> attrs;
    // Value of the attribute with this local name and no namespace ("" if absent).
    std::string attr(std::string_view local) const;
};

// One element read whole.
struct XmlNode {
    XmlName name;
    std::vector<XmlAttr> attrs;
    std::string text;               // character data directly inside, untrimmed
    std::vector<XmlNode> children;
    std::string raw;                // bytes between start and end tag, only when asked for

    std::string attr(std::string_view local) const;
    // First child with this local name, in any namespace (ns == nullptr) or in `ns`.
    const XmlNode* child(std::string_view local, const char* ns = nullptr) const;
};

// Where the bytes come from: a Connection, or anything else in tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // At least one byte, or 0 at end of input, or an error.
    virtual Result<size_t> read(char* buf, size_t len) = 0;
};

// Where the debug echo goes: called with every block read, exactly as read.
using Echo = std::function<void(std::string_view block)>;

class XmlReader {
public:
    // Reads from `conn` in blocks of up to 4096 bytes, and only when a token is
    // needed. With an `echo`, every block read is handed to it.
    XmlReader(Connection& conn, Echo echo);
    XmlReader(ByteSource& source, Echo echo);
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // The next start tag; text, comments, PIs and end tags are passed over.
    Result<StartTag> nextStartTag();
    // Reads the content of the element whose start tag was just returned, up
    // to its matching end tag. With `keepRaw`, node.raw holds the bytes between
    // the start and end tag exactly as received.
    Result<XmlNode> readRestOf(const StartTag& tag, bool keepRaw = false);
    // True once the reader has met its lasting failure (end of input, syntax
    // error, failed read); every later call fails again with the same text.
    bool failed() const;

    struct Impl;

private:
    // Reads straight from the reader's reusable scratch tree.
    friend Result<Element> readElement(XmlReader& reader);

    std::unique_ptr<Impl> impl_;
};

// Values of the recognised elements.
struct StreamFeatures {
    bool starttlsOffered = false;
    std::vector<std::string> mechanisms;
};
struct StreamError { std::string condition, text; };  // from its children in the stream-errors namespace
struct StartTlsOffer { bool required = false; };
struct Marker {};                                  // proceed, tls failure, abort, success
struct Mechanisms { std::vector<std::string> names; };
struct SaslText { std::string text; };             // challenge, response
struct SaslFailure { std::string condition; std::string text; };
struct Bind { std::string jid; };
struct IncomingMessage {
    std::string from, type, body, subject, thread;
    std::string id;                                // kept to match a bounce to the alert
    std::string errorCondition, errorText;         // of an <error> child, when present
};
struct IncomingPresence { std::string from, to, type, show, statusText; };
struct IncomingIq { std::string id, from, to, type, payload; };
struct StanzaError {};

using ElementValue = std::variant<StreamFeatures, StreamError, StartTlsOffer, Marker, Mechanisms, SaslText,
                                  SaslFailure, Bind, IncomingMessage, IncomingPresence, IncomingIq, StanzaError>;

struct Element {
    XmlName name;
    ElementValue value;
};

// The next recognised top-level element, or "unexpected XMPP message <ns> <local/>"
// for any other (the reader then stays just behind its start tag).
Result<Element> readElement(XmlReader& reader);

}  // namespace nw::xmpp
