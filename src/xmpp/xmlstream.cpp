// Incoming XML over expat, the recognised top-level elements, and escaping.
//
// The reader is a pull adapter over expat's push parser. Expat is fed one
// block (up to 4096 bytes) at a time, and the handlers stop it, resumably, as
// soon as the current call has what it asked for: a start tag, or the end tag
// that closes the element being read. The rest of the block stays inside expat
// and is parsed by the next call before anything new is read, so the reader
// never waits for bytes that the answer does not need. That matters during
// login, where the server has sent everything it will send until we reply.
#include "xmpp/xmlstream.h"

#include <dlfcn.h>
#include <expat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "xmpp/connection.h"

namespace nw::xmpp {

// ---------------------------------------------------------------------------
// Escaping

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// ASCII bytes that are copied as they are.
struct PlainTable {
    bool plain[256] = {};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
        plain[static_cast<unsigned char>('"')] = false;
        plain[static_cast<unsigned char>('\'')] = false;
        plain[static_cast<unsigned char>('&')] = false;
        plain[static_cast<unsigned char>('<')] = false;
        plain[static_cast<unsigned char>('>')] = false;
    }
};
constexpr PlainTable kPlain;

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence of two to four bytes that starts at
// `p`, or 0 if none starts there (Unicode table 3-7: no overlong forms, no
// surrogates, nothing above U+10FFFF).
size_t multiByteLength(const unsigned char* p, const unsigned char* end) {
    const size_t left = static_cast<size_t>(end - p);
    const unsigned char b0 = p[0];
    if (inRange(b0, 0xC2, 0xDF)) return left >= 2 && inRange(p[1], 0x80, 0xBF) ? 2 : 0;
    if (inRange(b0, 0xE0, 0xEF)) {
        if (left < 3) return 0;
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return inRange(p[1], lo, hi) && inRange(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (inRange(b0, 0xF0, 0xF4)) {
        if (left < 4) return 0;
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return inRange(p[1], lo, hi) && inRange(p[2], 0x80, 0xBF) && inRange(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string escapeXml(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    std::string out;
    out.reserve(text.size() + 16);
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && kPlain.plain[*p]) ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end) break;

        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '"': out += "&#34;"; break;
                case '\'': out += "&#39;"; break;
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '\t': out += "&#x9;"; break;
                case '\n': out += "&#xA;"; break;
                case '\r': out += "&#xD;"; break;
                default: out += kReplacement; break;  // other control characters
            }
            ++p;
            continue;
        }
        const size_t len = multiByteLength(p, end);
        if (len == 0) {
            // No well-formed sequence begins here: replace this one byte and
            // look at the next one afresh.
            out += kReplacement;
            ++p;
            continue;
        }
        // U+FFFE and U+FFFF are not characters.
        if (len == 3 && p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) {
            out += kReplacement;
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
        }
        p += len;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Element helpers

std::string StartTag::attr(std::string_view local) const {
    for (const auto& a : attrs)
        if (a.name.ns.empty() && a.name.local == local) return a.value;
    return {};
}

std::string XmlNode::attr(std::string_view local) const {
    for (const auto& a : attrs)
        if (a.name.ns.empty() && a.name.local == local) return a.value;
    return {};
}

const XmlNode* XmlNode::child(std::string_view local, const char* ns) const {
    for (const auto& c : children)
        if (c.name.local == local && (ns == nullptr || c.name.ns == ns)) return &c;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The reader

namespace {

// Expat joins namespace and local name with this; it cannot occur in XML 1.0
// text, not even through a character reference.
constexpr XML_Char kNsSeparator = '\x01';
constexpr size_t kBlockSize = 4096;

// Scratch kept between elements beyond this is given back.
constexpr size_t kSpareNodes = 256;
constexpr size_t kSpareText = 16384;
constexpr size_t kSpareBytes = 65536;

class ConnectionSource : public ByteSource {
public:
    explicit ConnectionSource(Connection& conn) : conn_(conn) {}
    Result<size_t> read(char* buf, size_t len) override { return conn_.read(buf, len); }

private:
    Connection& conn_;
};

// Assigning into existing strings reuses their storage.
void splitName(const XML_Char* full, XmlName& out) {
    if (const char* sep = std::strchr(full, kNsSeparator)) {
        out.ns.assign(full, static_cast<size_t>(sep - full));
        out.local.assign(sep + 1);
    } else {
        out.ns.clear();
        out.local.assign(full);
    }
}

// The recognised top-level elements, by namespace and local name.
enum class Kind {
    Features, StreamErr, StartTls, TlsMarker, Mechs, SaslTxt, SaslMarker, SaslFail, BindEl, Message, Presence, Iq,
    ClientErr, Unknown
};

Kind classify(const XmlName& n) {
    const std::string& ns = n.ns;
    const std::string& l = n.local;
    if (ns == kNsClient) {
        if (l == "message") return Kind::Message;
        if (l == "presence") return Kind::Presence;
        if (l == "iq") return Kind::Iq;
        if (l == "error") return Kind::ClientErr;
    } else if (ns == kNsStreams) {
        if (l == "features") return Kind::Features;
        if (l == "error") return Kind::StreamErr;
    } else if (ns == kNsTls) {
        if (l == "starttls") return Kind::StartTls;
        if (l == "proceed" || l == "failure") return Kind::TlsMarker;
    } else if (ns == kNsSasl) {
        if (l == "mechanisms") return Kind::Mechs;
        if (l == "challenge" || l == "response") return Kind::SaslTxt;
        if (l == "abort" || l == "success") return Kind::SaslMarker;
        if (l == "failure") return Kind::SaslFail;
    } else if (ns == kNsBind) {
        if (l == "bind") return Kind::BindEl;
    }
    return Kind::Unknown;
}

// Expat 2.6 may defer parsing a token that a small block completed until
// more bytes arrive; distributions carry that change back into libraries that
// still call themselves 2.5. Whether the switch exists decides, never the
// version number: the headers may declare it, and a binary built against older
// headers looks for it in the library it runs with.
void disableReparseDeferral(XML_Parser parser) {
#if defined(NW_EXPAT_DECLARES_DEFERRAL)
    XML_SetReparseDeferralEnabled(parser, XML_FALSE);
#else
    using Switch = XML_Bool (*)(XML_Parser, XML_Bool);
    static const auto found = reinterpret_cast<Switch>(::dlsym(RTLD_DEFAULT, "XML_SetReparseDeferralEnabled"));
    if (found != nullptr) found(parser, XML_FALSE);
#endif
}

uint64_t countLineFeeds(const char* p, const char* end) {
    uint64_t n = 0;
    while (p < end) {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (lf == nullptr) break;
        ++n;
        p = static_cast<const char*>(lf) + 1;
    }
    return n;
}

}  // namespace

struct XmlReader::Impl {
    enum class Mode { Seek, Content };

    // One element of the scratch tree. nodes[0] is the start tag handed out
    // last; readContent puts that element's descendants behind it in document
    // order. Nodes, strings and attribute slots are reused from element to
    // element, so that reading a stanza allocates next to nothing.
    struct Node {
        XmlName name;
        std::vector<XmlAttr> attrs;  // the first attrCount are this node's
        size_t attrCount = 0;
        std::string text;
        bool keepText = true;
        size_t parent = 0;
    };

    std::unique_ptr<ByteSource> ownedSource;
    ByteSource* source = nullptr;
    Echo echo;
    XML_Parser parser = nullptr;
    bool suspended = false;      // expat holds unparsed bytes of the last block
    bool stopping = false;       // XML_StopParser already called in this run
    std::optional<Error> failure;

    Mode mode = Mode::Seek;
    bool done = false;           // the current call has its answer
    long depth = 0;              // open elements of the document
    bool documentEnded = false;  // the root element has closed

    std::vector<Node> nodes = std::vector<Node>(1);
    size_t used = 0;
    std::vector<size_t> stack;   // open nodes while reading content

    bool tagPending = false;     // the reader stands just behind nodes[0]'s start tag
    bool tagClosed = false;      // it was an empty-element tag
    uint64_t tagEnd = 0;         // offset just behind that start tag
    bool keepRaw = false;
    uint64_t rawEnd = 0;         // offset of the end tag of the element read

    // For readElement: a start tag of a recognised element is not handed out
    // but read on at once, without stopping the parser in between.
    bool readRecognised = false;
    Kind kind = Kind::Unknown;
    // While such an element is read, only what its value is made of is kept:
    // no descendants deeper than keepDepth, no attributes below the element
    // itself, and character data only where a value can take it from.
    bool pruning = false;
    size_t keepDepth = 0;
    long skipped = 0;            // open elements below keepDepth

    // Bytes received and not yet known to be behind us: from keptBase on.
    // They serve the raw payload of an element and the line number of an error.
    std::string kept;
    uint64_t keptBase = 0;
    uint64_t consumed = 0;       // end of the last token a handler saw
    uint64_t lineFeeds = 0;      // in everything received

    const char* abortReason = nullptr;

    Impl(ByteSource& src, Echo debugEcho) : source(&src), echo(std::move(debugEcho)) {
        parser = XML_ParserCreateNS("UTF-8", kNsSeparator);
        if (parser == nullptr) {
            failure = makeError("XML syntax error on line 1: out of memory");
            return;
        }
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &Impl::onStart, &Impl::onEnd);
        // Only the predefined entities and character references exist: a
        // document type declaration, which could declare more, is refused
        // before expat reads anything of it.
        XML_SetStartDoctypeDeclHandler(parser, &Impl::onDoctype);
        XML_SetEntityDeclHandler(parser, &Impl::onEntityDecl);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        setMode(Mode::Seek);
        // A complete token must be handed out at once, however small the
        // block that completed it: the server may be waiting for our answer.
        disableReparseDeferral(parser);
    }

    ~Impl() {
        if (parser != nullptr) XML_ParserFree(parser);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void setMode(Mode m) {
        mode = m;
        if (m == Mode::Content) {
            XML_SetCharacterDataHandler(parser, &Impl::onText);
            XML_SetDefaultHandlerExpand(parser, nullptr);
        } else {
            // Between elements only the position matters, so that bytes
            // passed over (keep-alive white space, comments) can be dropped.
            XML_SetCharacterDataHandler(parser, &Impl::onSkipped);
            XML_SetDefaultHandlerExpand(parser, &Impl::onSkipped);
        }
    }

    void stop() {
        if (!stopping) {
            stopping = true;
            XML_StopParser(parser, XML_TRUE);
        }
    }

    uint64_t eventStart() const { return static_cast<uint64_t>(XML_GetCurrentByteIndex(parser)); }
    void noteConsumed() {
        consumed = std::max(consumed, eventStart() + static_cast<uint64_t>(XML_GetCurrentByteCount(parser)));
    }

    static void fillAttrs(Node& n, const XML_Char** atts) {
        size_t count = 0;
        while (atts[2 * count] != nullptr) ++count;
        if (n.attrs.size() < count) n.attrs.resize(count);
        for (size_t i = 0; i < count; ++i) {
            splitName(atts[2 * i], n.attrs[i].name);
            n.attrs[i].value.assign(atts[2 * i + 1]);
        }
        n.attrCount = count;
    }

    // Only the attributes without a namespace: the values look up no others.
    static void fillPlainAttrs(Node& n, const XML_Char** atts) {
        size_t count = 0;
        for (size_t i = 0; atts[2 * i] != nullptr; ++i) {
            const XML_Char* name = atts[2 * i];
            if (std::strchr(name, kNsSeparator) != nullptr) continue;
            if (n.attrs.size() == count) n.attrs.emplace_back();
            XmlAttr& a = n.attrs[count++];
            a.name.ns.clear();
            a.name.local.assign(name);
            a.value.assign(atts[2 * i + 1]);
        }
        n.attrCount = count;
    }

    static void fill(Node& n, const XML_Char* name, const XML_Char** atts) {
        splitName(name, n.name);
        fillAttrs(n, atts);
        n.text.clear();
        n.keepText = true;
    }

    // What the value of each recognised element is made of: the depth of
    // the deepest descendant it looks at, and whether it takes the element's
    // own character data or attributes.
    static size_t depthUsedBy(Kind k) {
        switch (k) {
            case Kind::Features:
            case Kind::Message: return 2;
            case Kind::StreamErr:
            case Kind::StartTls:
            case Kind::Mechs:
            case Kind::SaslFail:
            case Kind::BindEl:
            case Kind::Presence: return 1;
            default: return 0;
        }
    }
    static bool usesAttrs(Kind k) { return k == Kind::Message || k == Kind::Presence || k == Kind::Iq; }

    static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<Impl*>(ud);
        ++self->depth;
        self->noteConsumed();
        if (self->mode == Mode::Seek) {
            Node& root = self->nodes[0];
            self->used = 1;
            self->tagEnd = self->consumed;
            if (self->readRecognised) {
                splitName(name, root.name);
                root.text.clear();
                self->kind = classify(root.name);
                if (self->kind != Kind::Unknown) {
                    // Nobody sees this start tag but the value made from it.
                    if (usesAttrs(self->kind)) {
                        fillPlainAttrs(root, atts);
                    } else {
                        root.attrCount = 0;
                    }
                    root.keepText = self->kind == Kind::SaslTxt;
                    self->pruning = true;
                    self->keepDepth = depthUsedBy(self->kind);
                    self->skipped = 0;
                    self->startContent(self->kind == Kind::Iq);
                    return;
                }
                // Passed over by the next call unless readRestOf follows,
                // which takes the attributes from the caller's tag.
                root.attrCount = 0;
                root.keepText = true;
            } else {
                fill(root, name, atts);
            }
            self->tagPending = true;
            self->tagClosed = false;
            self->done = true;
            self->stop();
            return;
        }
        if (self->pruning) {
            if (self->skipped > 0 || self->stack.size() > self->keepDepth) {
                ++self->skipped;
                return;
            }
            const size_t i = self->used++;
            if (i == self->nodes.size()) self->nodes.emplace_back();
            Node& n = self->nodes[i];
            n.parent = self->stack.back();
            splitName(name, n.name);
            n.attrCount = 0;
            n.text.clear();
            n.keepText = true;
            self->stack.push_back(i);
            return;
        }
        const size_t i = self->used++;
        if (i == self->nodes.size()) self->nodes.emplace_back();
        Node& n = self->nodes[i];
        n.parent = self->stack.back();
        fill(n, name, atts);
        self->stack.push_back(i);
    }

    static void XMLCALL onEnd(void* ud, const XML_Char*) {
        auto* self = static_cast<Impl*>(ud);
        self->noteConsumed();
        if (self->mode == Mode::Seek) {
            // Expat still reports the end of an empty-element tag after being
            // stopped at its start.
            if (self->done && self->tagPending) self->tagClosed = true;
        } else if (self->skipped > 0) {
            --self->skipped;
        } else if (self->stack.size() == 1) {
            // An empty-element tag has no content (its end event lies within it).
            self->rawEnd = std::max(self->eventStart(), self->tagEnd);
            self->stack.clear();
            self->done = true;
            self->stop();
        } else {
            self->stack.pop_back();
        }
        if (--self->depth == 0) {
            // The stream is over. Nothing behind its end tag is parsed.
            self->documentEnded = true;
            self->stop();
        }
    }

    static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<Impl*>(ud);
        if (self->skipped > 0) return;
        Node& n = self->nodes[self->stack.back()];
        if (n.keepText) n.text.append(s, static_cast<size_t>(len));
    }

    static void XMLCALL onSkipped(void* ud, const XML_Char*, int) { static_cast<Impl*>(ud)->noteConsumed(); }

    static void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Impl*>(ud)->abort("document type declarations are not allowed");
    }

    static void XMLCALL onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Impl*>(ud)->abort("entity declarations are not allowed");
    }

    void abort(const char* reason) {
        if (abortReason == nullptr) abortReason = reason;
        stopping = true;
        XML_StopParser(parser, XML_FALSE);
    }

    void fail(Error e) {
        failure = std::move(e);
        std::string().swap(kept);
        nodes.assign(1, Node{});
        used = 0;
        stack.clear();
        tagPending = false;
    }

    void failSyntax(uint64_t line, std::string_view what) {
        std::string t = "XML syntax error on line ";
        t += std::to_string(line);
        t += ": ";
        t += what;
        fail(Error{std::move(t)});
    }

    void failFromParser() {
        const XML_Error code = XML_GetErrorCode(parser);
        const char* what = code == XML_ERROR_ABORTED && abortReason != nullptr ? abortReason : XML_ErrorString(code);
        if (what == nullptr) what = "malformed XML";
        // The line of the fault: all line feeds received, less those from the
        // fault's position on.
        const XML_Index at = XML_GetCurrentByteIndex(parser);
        uint64_t line = 1 + lineFeeds;
        if (at >= 0) {
            const uint64_t from = std::max<uint64_t>(static_cast<uint64_t>(at), keptBase) - keptBase;
            if (from < kept.size()) line -= countLineFeeds(kept.data() + from, kept.data() + kept.size());
        }
        failSyntax(line, what);
    }

    // Drops the bytes that no later answer can need.
    void dropConsumed() {
        const uint64_t keepFrom = (tagPending || keepRaw) ? tagEnd : consumed;
        if (keepFrom > keptBase) {
            const uint64_t n = std::min<uint64_t>(keepFrom - keptBase, kept.size());
            kept.erase(0, n);
            keptBase += n;
        }
        if (kept.capacity() > kSpareBytes && kept.size() < kSpareBytes / 4) kept.shrink_to_fit();
    }

    // Parses until the current call has its answer (`done`) or the reader
    // fails. Reads a block only when expat has nothing left to parse.
    bool run() {
        done = false;
        for (;;) {
            if (failure) return false;
            if (done) return true;
            if (documentEnded) {
                fail(makeError("EOF"));
                return false;
            }
            stopping = false;
            XML_Status st;
            if (suspended) {
                suspended = false;
                st = XML_ResumeParser(parser);
            } else {
                dropConsumed();
                auto* buf = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(kBlockSize)));
                if (buf == nullptr) {
                    failSyntax(1 + lineFeeds, "out of memory");
                    return false;
                }
                auto got = source->read(buf, kBlockSize);
                if (!got) {
                    fail(got.error());
                    return false;
                }
                const size_t n = std::min(*got, kBlockSize);
                if (n == 0) {
                    // The stream element is still open (its end would have
                    // ended the document above).
                    failSyntax(1 + lineFeeds, "unexpected EOF");
                    return false;
                }
                if (echo) echo(std::string_view(buf, n));
                lineFeeds += countLineFeeds(buf, buf + n);
                kept.append(buf, n);
                st = XML_ParseBuffer(parser, static_cast<int>(n), XML_FALSE);
            }
            if (st == XML_STATUS_SUSPENDED) {
                suspended = true;
            } else if (st == XML_STATUS_ERROR) {
                failFromParser();
                return false;
            }
        }
    }

    // The next start tag, into nodes[0].
    bool seekStartTag() {
        if (failure) return false;
        tagPending = false;
        return run();
    }

    void startContent(bool raw) {
        tagPending = false;
        used = 1;
        keepRaw = raw;
        stack.assign(1, 0);
        setMode(Mode::Content);
    }

    void endContent() {
        if (mode == Mode::Content && !failure) setMode(Mode::Seek);
        keepRaw = false;
        pruning = false;
        skipped = 0;
    }

    // The content of the element whose start tag is nodes[0], up to its end
    // tag, into nodes[1..used).
    bool readContent(bool raw) {
        if (tagClosed) {
            tagPending = false;
            used = 1;
            rawEnd = tagEnd;
            return true;
        }
        startContent(raw);
        const bool ok = run();
        endContent();
        return ok;
    }

    // The next element whole if it is recognised (kind != Unknown), else
    // just its start tag.
    bool readNextRecognised() {
        if (failure) return false;
        tagPending = false;
        readRecognised = true;
        kind = Kind::Unknown;
        const bool ok = run();
        readRecognised = false;
        endContent();
        return ok;
    }

    // A view into the kept bytes, copied once by whoever takes it.
    std::string_view raw() const {
        if (rawEnd <= tagEnd || tagEnd < keptBase) return {};
        return std::string_view(kept).substr(static_cast<size_t>(tagEnd - keptBase), static_cast<size_t>(rawEnd - tagEnd));
    }

    // Gives back what an unusually large element left behind.
    void trimScratch() {
        if (nodes.size() > kSpareNodes) {
            nodes.resize(1);
            nodes.shrink_to_fit();
        }
        for (size_t i = 0; i < std::min(used, nodes.size()); ++i)
            if (nodes[i].text.capacity() > kSpareText) std::string().swap(nodes[i].text);
    }

    // Scratch-tree queries.
    const Node* child(size_t parent, std::string_view local, const char* ns = nullptr) const {
        for (size_t i = parent + 1; i < used; ++i) {
            const Node& n = nodes[i];
            if (n.parent == parent && n.name.local == local && (ns == nullptr || n.name.ns == ns)) return &n;
        }
        return nullptr;
    }
    // Views into the scratch tree: valid until the next call reads on.
    std::string_view childText(size_t parent, std::string_view local, const char* ns = nullptr) const {
        const Node* n = child(parent, local, ns);
        return n != nullptr ? std::string_view(n->text) : std::string_view();
    }
    static std::string_view attr(const Node& n, std::string_view local) {
        for (size_t i = 0; i < n.attrCount; ++i)
            if (n.attrs[i].name.ns.empty() && n.attrs[i].name.local == local) return n.attrs[i].value;
        return {};
    }
    size_t indexOf(const Node* n) const { return static_cast<size_t>(n - nodes.data()); }
};

XmlReader::XmlReader(Connection& conn, Echo echo) {
    auto src = std::make_unique<ConnectionSource>(conn);
    impl_ = std::make_unique<Impl>(*src, std::move(echo));
    impl_->ownedSource = std::move(src);
}

XmlReader::XmlReader(ByteSource& source, Echo echo) : impl_(std::make_unique<Impl>(source, std::move(echo))) {}

XmlReader::~XmlReader() = default;

Result<StartTag> XmlReader::nextStartTag() {
    Impl& s = *impl_;
    if (!s.seekStartTag()) return *s.failure;
    const Impl::Node& n = s.nodes[0];
    StartTag tag;
    tag.name = n.name;
    tag.attrs.assign(n.attrs.begin(), n.attrs.begin() + static_cast<std::ptrdiff_t>(n.attrCount));
    return tag;
}

Result<XmlNode> XmlReader::readRestOf(const StartTag& tag, bool keepRaw) {
    Impl& s = *impl_;
    if (s.failure) return *s.failure;
    if (!s.tagPending) return makeError("no start tag to read the rest of");
    if (!s.readContent(keepRaw)) return *s.failure;

    XmlNode root;
    root.name = tag.name;
    root.attrs = tag.attrs;
    root.text = s.nodes[0].text;
    if (keepRaw) root.raw = s.raw();
    // Descendants come in document order, each behind its parent; a node's
    // place stays valid until its parent gets its next child, by which time
    // the node's own subtree is complete.
    std::vector<XmlNode*> built(s.used, nullptr);
    built[0] = &root;
    for (size_t i = 1; i < s.used; ++i) {
        const Impl::Node& n = s.nodes[i];
        XmlNode& out = built[n.parent]->children.emplace_back();
        out.name = n.name;
        out.attrs.assign(n.attrs.begin(), n.attrs.begin() + static_cast<std::ptrdiff_t>(n.attrCount));
        out.text = n.text;
        built[i] = &out;
    }
    s.trimScratch();
    return root;
}

bool XmlReader::failed() const { return impl_->failure.has_value(); }

// ---------------------------------------------------------------------------
// Recognised elements

namespace {

using Tree = XmlReader::Impl;

std::vector<std::string> mechanismNames(const Tree& t, size_t mechs) {
    std::vector<std::string> names;
    for (size_t i = mechs + 1; i < t.used; ++i)
        if (t.nodes[i].parent == mechs && t.nodes[i].name.local == "mechanism") names.push_back(t.nodes[i].text);
    return names;
}

// Builds the value in place, so that its strings are copied once from the
// scratch tree and never moved afterwards.
void fillValue(Kind kind, const Tree& t, ElementValue& out) {
    const Tree::Node& root = t.nodes[0];
    switch (kind) {
        case Kind::Features: {
            auto& f = out.emplace<StreamFeatures>();
            f.starttlsOffered = t.child(0, "starttls", kNsTls) != nullptr;
            if (const auto* m = t.child(0, "mechanisms", kNsSasl)) f.mechanisms = mechanismNames(t, t.indexOf(m));
            return;
        }
        case Kind::StreamErr: {
            auto& e = out.emplace<StreamError>();
            for (size_t i = 1; i < t.used; ++i) {
                const Tree::Node& c = t.nodes[i];
                if (c.parent == 0 && c.name.ns == kNsStreamErrors && c.name.local != "text") {
                    e.condition = c.name.local;
                    break;
                }
            }
            e.text = t.childText(0, "text", kNsStreamErrors);
            return;
        }
        case Kind::StartTls: out.emplace<StartTlsOffer>(StartTlsOffer{t.child(0, "required") != nullptr}); return;
        case Kind::TlsMarker:
        case Kind::SaslMarker: out.emplace<Marker>(); return;
        case Kind::Mechs: out.emplace<Mechanisms>().names = mechanismNames(t, 0); return;
        case Kind::SaslTxt: out.emplace<SaslText>().text = root.text; return;
        case Kind::SaslFail: {
            auto& f = out.emplace<SaslFailure>();
            for (size_t i = 1; i < t.used; ++i)
                if (t.nodes[i].parent == 0 && t.nodes[i].name.local != "text") f.condition = t.nodes[i].name.local;
            f.text = t.childText(0, "text");
            return;
        }
        case Kind::BindEl: out.emplace<Bind>().jid = t.childText(0, "jid"); return;
        case Kind::Message: {
            auto& m = out.emplace<IncomingMessage>();
            m.from = Tree::attr(root, "from");
            m.type = Tree::attr(root, "type");
            m.id = Tree::attr(root, "id");
            m.body = t.childText(0, "body");
            m.subject = t.childText(0, "subject");
            m.thread = t.childText(0, "thread");
            if (const auto* err = t.child(0, "error")) {
                const size_t e = t.indexOf(err);
                for (size_t i = e + 1; i < t.used; ++i) {
                    const Tree::Node& c = t.nodes[i];
                    if (c.parent == e && c.name.ns == kNsStanzas && c.name.local != "text") {
                        m.errorCondition = c.name.local;
                        break;
                    }
                }
                m.errorText = t.childText(e, "text", kNsStanzas);
            }
            return;
        }
        case Kind::Presence: {
            auto& p = out.emplace<IncomingPresence>();
            p.from = Tree::attr(root, "from");
            p.to = Tree::attr(root, "to");
            p.type = Tree::attr(root, "type");
            p.show = t.childText(0, "show");
            p.statusText = t.childText(0, "status");
            return;
        }
        case Kind::Iq: {
            auto& q = out.emplace<IncomingIq>();
            q.id = Tree::attr(root, "id");
            q.from = Tree::attr(root, "from");
            q.to = Tree::attr(root, "to");
            q.type = Tree::attr(root, "type");
            q.payload = t.raw();
            return;
        }
        case Kind::ClientErr:
        case Kind::Unknown: break;
    }
    out.emplace<StanzaError>();
}

}  // namespace

Result<Element> readElement(XmlReader& reader) {
    Tree& t = *reader.impl_;
    if (!t.readNextRecognised()) return *t.failure;
    const Kind kind = t.kind;
    if (kind == Kind::Unknown) {
        const XmlName& n = t.nodes[0].name;
        std::string text = "unexpected XMPP message ";
        text += n.ns;
        text += " <";
        text += n.local;
        text += "/>";
        return makeError(std::move(text));
    }
    // Made empty and filled where it lies, so that nothing is moved after.
    Result<Element> r{Element{}};
    r->name = t.nodes[0].name;
    fillValue(kind, t, r->value);
    t.trimScratch();
    return r;
}

}  // namespace nw::xmpp
