// Incoming XML over expat, the recognised top-level elements, and escaping.
//
// The reader is a pull adapter over expat's push parser. Expat is fed one
// block (up to 4096 bytes) at a time, and the handlers stop it, resumably, as
// soon as the current call has what it asked for: a start tag, or the end tag
// that closes the element being read. The rest of the block stays inside expat
// and is parsed by the next call before anything new is read, so the reader
// never waits for bytes that the answer does not need. That matters during
// login, where the server has sent everything it will send until we reply.
//
// What the server sends cannot make the reader hold much: an element read
// whole costs its bytes as received plus the size of its tree nodes, and
// fails beyond kMaxElementBytes; bytes that expat holds unparsed (a tag, a
// comment or text not finished yet) may not pass that size either; elements
// nest at most kMaxDepth levels; and expat's own tables, which keep every
// distinct name of the stream, may grow by kMaxParserBytes at most. Each check
// comes before the memory it guards is taken, at worst one block late.
#include "xmpp/xmlstream.h"

#include <dlfcn.h>
#include <expat.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "util/unicode.h"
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
        for (unsigned char c : {'"', '\'', '&', '<', '>'}) plain[c] = false;
    }
};
constexpr PlainTable kPlain;

const char* reference(char32_t c) {
    switch (c) {
        case '"': return "&#34;";
        case '\'': return "&#39;";
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\t': return "&#x9;";
        case '\n': return "&#xA;";
        case '\r': return "&#xD;";
        default: return nullptr;
    }
}

}  // namespace

std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    size_t i = 0;
    while (i < text.size()) {
        const size_t run = i;
        while (i < text.size() && kPlain.plain[static_cast<unsigned char>(text[i])]) ++i;
        out.append(text.substr(run, i - run));
        if (i == text.size()) break;
        char32_t c = 0;
        const size_t len = decodeUtf8(text.substr(i), c);
        if (len == 0) {
            // No well-formed sequence begins here: replace this one byte and
            // look at the next one afresh.
            out += kReplacement;
            ++i;
            continue;
        }
        if (const char* ref = reference(c)) {
            out += ref;
        } else if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) {  // not characters of XML
            out += kReplacement;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Trees

std::string StartTag::attr(std::string_view local) const {
    for (const auto& a : attrs)
        if (a.name.ns.empty() && a.name.local == local) return a.value;
    return {};
}

const XmlNode* XmlNode::child(std::string_view local, const char* ns) const {
    for (const auto& c : children)
        if (c.name.local == local && (ns == nullptr || c.name.ns == ns)) return &c;
    return nullptr;
}

std::string XmlNode::childText(std::string_view local, const char* ns) const {
    const XmlNode* c = child(local, ns);
    return c != nullptr ? c->text : std::string();
}

// ---------------------------------------------------------------------------
// The reader

namespace {

// Expat joins namespace and local name with this; it cannot occur in XML 1.0
// text, not even through a character reference.
constexpr XML_Char kNsSeparator = '\x01';
constexpr size_t kBlockSize = 4096;
// Expat keeps every distinct element and attribute name for the life of the
// stream, and pools as large as the largest tag. A real server's stream needs
// a few kilobytes of that; a large attribute needs about its size.
constexpr long long kMaxParserBytes = 4 << 20;

constexpr const char* kTooLarge = "XML element larger than 1 MiB";
constexpr const char* kTooDeep = "XML elements nested deeper than 256 levels";

// Expat's allocations while it parses, counted for the reader whose parser
// makes them (only one parser parses at a time on a thread).
thread_local long long* tParserBytes = nullptr;

void* countedMalloc(size_t n) {
    void* p = std::malloc(n);
    if (p != nullptr && tParserBytes != nullptr) *tParserBytes += static_cast<long long>(malloc_usable_size(p));
    return p;
}
void* countedRealloc(void* p, size_t n) {
    const long long before = p != nullptr ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void* q = std::realloc(p, n);
    if (q != nullptr && tParserBytes != nullptr) *tParserBytes += static_cast<long long>(malloc_usable_size(q)) - before;
    return q;
}
void countedFree(void* p) {
    if (p != nullptr && tParserBytes != nullptr) *tParserBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
const XML_Memory_Handling_Suite kCountedMemory = {countedMalloc, countedRealloc, countedFree};

struct Counting {
    explicit Counting(long long& bytes) { tParserBytes = &bytes; }
    ~Counting() { tParserBytes = nullptr; }
};

// The recognised top-level elements; an IQ keeps its content as received.
struct Recognised {
    const char* ns;
    const char* local;
    bool raw;
};
constexpr Recognised kRecognised[] = {
    {kNsClient, "message", false},    {kNsClient, "presence", false},    {kNsClient, "iq", true},
    {kNsClient, "error", false},      {kNsStreams, "features", false},   {kNsStreams, "error", false},
    {kNsTls, "starttls", false},      {kNsTls, "proceed", false},        {kNsTls, "failure", false},
    {kNsSasl, "mechanisms", false},   {kNsSasl, "challenge", false},     {kNsSasl, "response", false},
    {kNsSasl, "abort", false},        {kNsSasl, "success", false},       {kNsSasl, "failure", false},
    {kNsBind, "bind", false},
};

const Recognised* lookUp(const XmlName& n) {
    for (const auto& r : kRecognised)
        if (n.is(r.ns, r.local)) return &r;
    return nullptr;
}

class ConnectionSource : public ByteSource {
public:
    explicit ConnectionSource(Connection& conn) : conn_(conn) {}
    Result<size_t> read(char* buf, size_t len) override { return conn_.read(buf, len); }

private:
    Connection& conn_;
};

size_t nsLength(const XML_Char* name) {
    const char* sep = std::strchr(name, kNsSeparator);
    return sep != nullptr ? static_cast<size_t>(sep - name) : 0;
}

void splitName(const XML_Char* full, XmlName& out) {
    const size_t n = nsLength(full);
    out.ns.assign(full, n);
    out.local.assign(full + n + (full[n] == kNsSeparator ? 1 : 0));
}

// What a node made from a tag costs beyond the tag's bytes: its structs, and
// the namespaces that its names take from elsewhere.
size_t nodeCost(const XML_Char* name, const XML_Char** atts) {
    size_t cost = sizeof(XmlNode) + nsLength(name);
    for (size_t i = 0; atts[i] != nullptr; i += 2) cost += sizeof(XmlAttr) + nsLength(atts[i]);
    return cost;
}

void fillTag(StartTag& tag, const XML_Char** atts) {
    size_t count = 0;
    while (atts[2 * count] != nullptr) ++count;
    tag.attrs.resize(count);
    for (size_t i = 0; i < count; ++i) {
        splitName(atts[2 * i], tag.attrs[i].name);
        tag.attrs[i].value.assign(atts[2 * i + 1]);
    }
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
    // What the current call waits for: any start tag, a start tag that is
    // read whole when recognised, or the end of the element being read.
    enum class Want { StartTag, Recognised, Content };

    std::unique_ptr<ByteSource> ownedSource;
    ByteSource* source = nullptr;
    Echo echo;
    XML_Parser parser = nullptr;
    long long parserBytes = 0;   // growth of expat's memory while it parsed
    bool suspended = false;      // expat holds unparsed bytes of the last block
    bool stopping = false;       // XML_StopParser already called in this run
    std::optional<Error> failure;
    const char* abortReason = nullptr;  // a refused declaration
    const char* limitPassed = nullptr;

    Want want = Want::StartTag;
    bool done = false;           // the current call has its answer
    int depth = 0;               // open elements, the stream's included
    bool documentEnded = false;  // the stream element has closed

    XmlNode tree;                    // the element handed out next
    std::vector<XmlNode*> open;      // its open elements while it is read
    const Recognised* kind = nullptr;
    bool tagPending = false;         // the reader stands just behind tree's start tag
    bool tagClosed = false;          // it was an empty-element tag
    uint64_t elementStart = 0;       // offset of the first byte of that tag
    uint64_t tagEnd = 0;             // and of the byte just behind it
    size_t treeCost = 0;             // node costs of the tree so far
    bool keepRaw = false;
    uint64_t rawEnd = 0;             // offset of the end tag of the element read

    // Bytes received and not yet known to be behind us: from keptBase on.
    // They serve the raw content of an element and the line of an error.
    std::string kept;
    uint64_t keptBase = 0;
    uint64_t consumed = 0;       // end of the last token a handler saw
    uint64_t lineFeeds = 0;      // in everything received

    Impl(ByteSource& src, Echo debugEcho) : source(&src), echo(std::move(debugEcho)) {
        parser = XML_ParserCreate_MM("UTF-8", &kCountedMemory, &kNsSeparator);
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
        setWant(Want::StartTag);
        // A complete token must be handed out at once, however small the
        // block that completed it: the server may be waiting for our answer.
        disableReparseDeferral(parser);
    }

    ~Impl() {
        if (parser != nullptr) XML_ParserFree(parser);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void setWant(Want w) {
        want = w;
        // Between elements only the position matters, so that bytes passed
        // over (keep-alive white space, comments) can be dropped at once.
        XML_SetCharacterDataHandler(parser, w == Want::Content ? &Impl::onText : &Impl::onSkipped);
        XML_SetDefaultHandlerExpand(parser, w == Want::Content ? nullptr : &Impl::onSkipped);
    }

    void stop() {
        if (!stopping) {
            stopping = true;
            XML_StopParser(parser, XML_TRUE);
        }
    }

    void passLimit(const char* text) {
        if (limitPassed == nullptr) limitPassed = text;
        stopping = true;
        XML_StopParser(parser, XML_FALSE);
    }

    void abort(const char* reason) {
        if (abortReason == nullptr) abortReason = reason;
        stopping = true;
        XML_StopParser(parser, XML_FALSE);
    }

    uint64_t eventStart() const { return static_cast<uint64_t>(XML_GetCurrentByteIndex(parser)); }
    void noteConsumed() {
        consumed = std::max(consumed, eventStart() + static_cast<uint64_t>(XML_GetCurrentByteCount(parser)));
    }

    static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<Impl*>(ud);
        self->noteConsumed();
        if (++self->depth > kMaxDepth + 1) return self->passLimit(kTooDeep);
        if (self->want == Want::Content) return self->addChild(name, atts);

        self->elementStart = self->eventStart();
        self->tagEnd = self->consumed;
        self->tree = XmlNode();
        splitName(name, self->tree.name);
        if (self->want == Want::Recognised && (self->kind = lookUp(self->tree.name)) == nullptr) {
            self->done = true;  // unrecognised: its children come next
            return self->stop();
        }
        self->treeCost = nodeCost(name, atts);
        if (self->tagEnd - self->elementStart + self->treeCost > kMaxElementBytes) return self->passLimit(kTooLarge);
        fillTag(self->tree, atts);
        if (self->want == Want::Recognised) return self->startContent(self->kind->raw);
        self->tagPending = true;
        self->tagClosed = false;
        self->done = true;
        self->stop();
    }

    void addChild(const XML_Char* name, const XML_Char** atts) {
        const size_t cost = nodeCost(name, atts);
        if (consumed - elementStart + treeCost + cost > kMaxElementBytes) return passLimit(kTooLarge);
        treeCost += cost;
        XmlNode& n = open.back()->children.emplace_back();
        splitName(name, n.name);
        fillTag(n, atts);
        open.push_back(&n);
    }

    static void XMLCALL onEnd(void* ud, const XML_Char*) {
        auto* self = static_cast<Impl*>(ud);
        self->noteConsumed();
        if (self->want != Want::Content) {
            // Expat still reports the end of an empty-element tag after being
            // stopped at its start.
            if (self->done && self->tagPending) self->tagClosed = true;
        } else if (self->open.size() > 1) {
            self->open.pop_back();
        } else {
            // Whole, but it may have taken up to a block more than its due.
            if (self->consumed - self->elementStart + self->treeCost > kMaxElementBytes)
                return self->passLimit(kTooLarge);
            // An empty-element tag has no content (its end event lies within it).
            self->rawEnd = std::max(self->eventStart(), self->tagEnd);
            self->open.clear();
            self->setWant(Want::StartTag);
            self->done = true;
            self->stop();
        }
        if (--self->depth == 0) {
            // The stream is over. Nothing behind its end tag is parsed.
            self->documentEnded = true;
            self->stop();
        }
    }

    static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
        static_cast<Impl*>(ud)->open.back()->text.append(s, static_cast<size_t>(len));
    }

    static void XMLCALL onSkipped(void* ud, const XML_Char*, int) { static_cast<Impl*>(ud)->noteConsumed(); }

    static void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Impl*>(ud)->abort("document type declarations are not allowed");
    }

    static void XMLCALL onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Impl*>(ud)->abort("entity declarations are not allowed");
    }

    void startContent(bool raw) {
        keepRaw = raw;
        open.assign(1, &tree);
        setWant(Want::Content);
    }

    // The failure is for good: nothing is read again, and what was held goes.
    void fail(Error e) {
        failure = std::move(e);
        std::string().swap(kept);
        tree = XmlNode();
        open.clear();
        tagPending = false;
        if (parser != nullptr) XML_ParserFree(parser);
        parser = nullptr;
    }

    void failFromParser() {
        const XML_Error code = XML_GetErrorCode(parser);
        const char* what = code == XML_ERROR_ABORTED && abortReason != nullptr ? abortReason : XML_ErrorString(code);
        // The line of the fault: all line feeds received, less those from the
        // fault's position on.
        const XML_Index at = XML_GetCurrentByteIndex(parser);
        uint64_t line = 1 + lineFeeds;
        if (at >= 0) {
            const uint64_t from = std::max<uint64_t>(static_cast<uint64_t>(at), keptBase) - keptBase;
            if (from < kept.size()) line -= countLineFeeds(kept.data() + from, kept.data() + kept.size());
        }
        fail(makeError("XML syntax error on line " + std::to_string(line) + ": " + (what ? what : "malformed XML")));
    }

    // What the reader would hold if it read on: the element being read, or
    // whatever expat has not parsed yet.
    bool overLimit() const {
        const uint64_t received = keptBase + kept.size();
        const uint64_t held = want == Want::Content ? received - elementStart + treeCost : received - consumed;
        return held > kMaxElementBytes || parserBytes > kMaxParserBytes;
    }

    // Drops the bytes that no later answer can need.
    void dropConsumed() {
        const uint64_t keepFrom = (tagPending || keepRaw) ? tagEnd : consumed;
        if (keepFrom > keptBase) {
            const uint64_t n = std::min<uint64_t>(keepFrom - keptBase, kept.size());
            kept.erase(0, n);
            keptBase += n;
        }
        if (kept.capacity() > 4 * kBlockSize && kept.size() < kBlockSize) kept.shrink_to_fit();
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
                Counting counting(parserBytes);
                st = XML_ResumeParser(parser);
            } else {
                if (overLimit()) {
                    fail(makeError(kTooLarge));
                    return false;
                }
                dropConsumed();
                auto* buf = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(kBlockSize)));
                if (buf == nullptr) {
                    fail(makeError("XML syntax error on line " + std::to_string(1 + lineFeeds) + ": out of memory"));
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
                    fail(makeError("XML syntax error on line " + std::to_string(1 + lineFeeds) + ": unexpected EOF"));
                    return false;
                }
                if (echo) echo(std::string_view(buf, n));
                lineFeeds += countLineFeeds(buf, buf + n);
                kept.append(buf, n);
                Counting counting(parserBytes);
                st = XML_ParseBuffer(parser, static_cast<int>(n), XML_FALSE);
            }
            if (limitPassed != nullptr) {
                fail(makeError(limitPassed));
                return false;
            }
            if (st == XML_STATUS_SUSPENDED) {
                suspended = true;
            } else if (st == XML_STATUS_ERROR) {
                failFromParser();
                return false;
            }
        }
    }

    bool seek(Want w) {
        if (failure) return false;
        tagPending = false;
        keepRaw = false;
        kind = nullptr;
        want = w;
        return run();
    }

    // A view into the kept bytes, copied once by whoever takes it.
    std::string_view raw() const {
        if (rawEnd <= tagEnd || tagEnd < keptBase) return {};
        return std::string_view(kept).substr(static_cast<size_t>(tagEnd - keptBase), static_cast<size_t>(rawEnd - tagEnd));
    }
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
    if (!s.seek(Impl::Want::StartTag)) return *s.failure;
    return StartTag(std::move(s.tree));
}

Result<XmlNode> XmlReader::readRestOf(const StartTag& tag, bool keepRaw) {
    Impl& s = *impl_;
    if (s.failure) return *s.failure;
    if (!s.tagPending) return makeError("no start tag to read the rest of");
    s.tree = XmlNode();
    static_cast<StartTag&>(s.tree) = tag;
    s.tagPending = false;
    if (s.tagClosed) {
        s.rawEnd = s.tagEnd;
    } else {
        s.startContent(keepRaw);
        if (!s.run()) return *s.failure;
    }
    if (keepRaw) s.tree.raw = s.raw();
    return std::move(s.tree);
}

bool XmlReader::failed() const { return impl_->failure.has_value(); }

Result<XmlNode> readElement(XmlReader& reader) {
    XmlReader::Impl& s = *reader.impl_;
    if (!s.seek(XmlReader::Impl::Want::Recognised)) return *s.failure;
    if (s.kind == nullptr) return makeError("unexpected XMPP message " + s.tree.name.ns + " <" + s.tree.name.local + "/>");
    if (s.kind->raw) s.tree.raw = s.raw();
    return std::move(s.tree);
}

}  // namespace nw::xmpp
