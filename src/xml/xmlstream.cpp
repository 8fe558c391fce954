// Incoming XML over expat.
//
// A pull adapter over expat's push parser: expat is fed one block (up to 4096
// bytes) at a time, and the handlers stop it, resumably, as soon as the call
// has what it asked for (a start tag, or the end tag of the element being
// read). The rest of the block is parsed by the next call before anything new
// is read, so the reader never waits for bytes the answer does not need: in
// the login the server sends nothing more until we reply. Only while expat
// holds a large unfinished token are blocks that cannot finish it gathered
// before it sees them (see holdingBack).
//
// The server cannot make the reader hold much. An element read whole costs its
// bytes plus its tree's nodes, at most kMaxElementBytes; so do the bytes expat
// holds unparsed; elements nest at most kMaxDepth levels; expat's tables of the
// stream's names grow by kMaxParserBytes at most. Each check comes before the
// memory it guards is taken, at worst one block late.
#include "xml/xmlstream.h"

#include <dlfcn.h>
#include <expat.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>


namespace nw::xml {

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

// The reader

namespace {

// Expat joins namespace and local name with this; it cannot occur in XML 1.0
// text, not even through a character reference.
constexpr XML_Char kNsSeparator = '\x01';
constexpr size_t kBlockSize = 4096;
// An unfinished token from this size on is given new bytes only once they may
// finish it.
constexpr uint64_t kHoldBackFrom = 16 << 10;
// Expat keeps every distinct element and attribute name for the life of the
// stream, and pools as large as the largest tag. A real server's stream needs
// a few kilobytes of that; a large attribute needs about its size.
constexpr long long kMaxParserBytes = 4 << 20;

// Expat's allocations while it parses, counted for the reader whose parser
// makes them (only one parser parses at a time on a thread).
thread_local long long* tParserBytes = nullptr;
long long sizeOf(void* p) { return p != nullptr ? static_cast<long long>(malloc_usable_size(p)) : 0; }
void count(long long change) {
    if (tParserBytes != nullptr) *tParserBytes += change;
}
void* countedMalloc(size_t n) {
    void* p = std::malloc(n);
    count(sizeOf(p));
    return p;
}
void* countedRealloc(void* p, size_t n) {
    const long long before = sizeOf(p);
    void* q = std::realloc(p, n);
    if (q != nullptr) count(sizeOf(q) - before);
    return q;
}
void countedFree(void* p) {
    count(-sizeOf(p));
    std::free(p);
}
const XML_Memory_Handling_Suite kCountedMemory = {countedMalloc, countedRealloc, countedFree};
struct Counting {
    explicit Counting(long long& bytes) { tParserBytes = &bytes; }
    ~Counting() { tParserBytes = nullptr; }
};

const WantedElement* lookUp(std::span<const WantedElement> wanted, const XmlName& n) {
    for (const auto& w : wanted)
        if (n.is(w.ns, w.local)) return &w;
    return nullptr;
}

// Fills `out` from expat's joined name, first adding to `cost` what the name
// takes beyond the tag's bytes: its namespace, which comes from elsewhere.
// False, with nothing taken, when that would pass the limit.
bool splitName(const XML_Char* full, XmlName& out, size_t bytes, size_t& cost) {
    const char* sep = std::strchr(full, kNsSeparator);
    const size_t n = sep != nullptr ? static_cast<size_t>(sep - full) : 0;
    if (bytes + (cost += n) > kMaxElementBytes) return false;
    out.ns.assign(full, n);
    out.local.assign(sep != nullptr ? sep + 1 : full);
    return true;
}

// The same for the attributes, whose structs count too.
bool fillAttrs(StartTag& tag, const XML_Char** atts, size_t bytes, size_t& cost) {
    size_t count = 0;
    while (atts[2 * count] != nullptr) ++count;
    if (bytes + (cost += count * sizeof(XmlAttr)) > kMaxElementBytes) return false;
    tag.attrs.resize(count);
    for (size_t i = 0; i < count; ++i) {
        if (!splitName(atts[2 * i], tag.attrs[i].name, bytes, cost)) return false;
        tag.attrs[i].value.assign(atts[2 * i + 1]);
    }
    return true;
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

// Where the parser stands in the bytes fed to it (-1 when it cannot say), and
// the length of the token being handled. Newer expat widens both to 64 bits
// and marks the old forms deprecated; the headers tell which to call.
int64_t byteIndex(XML_Parser parser) {
#if defined(NW_EXPAT_DECLARES_INDEX64)
    return XML_GetCurrentByteIndex64(parser);
#else
    return XML_GetCurrentByteIndex(parser);
#endif
}

int64_t byteCount(XML_Parser parser) {
#if defined(NW_EXPAT_DECLARES_INDEX64)
    return XML_GetCurrentByteCount64(parser);
#else
    return XML_GetCurrentByteCount(parser);
#endif
}

uint64_t countLineFeeds(const char* p, const char* end) {
    uint64_t n = 0;
    while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        ++n;
        p = static_cast<const char*>(lf) + 1;
    }
    return n;
}

// Where an unfinished token may end, looked for in the bytes that follow it,
// each byte once: a comment at "--" (its end, or a fault), a processing
// instruction at "?>", a tag at a ">" outside its attribute values, a
// reference at ";". The ends of well-formed tokens are all found; a fault
// inside a token shows when the parser next sees it.
class TokenEnd {
public:
    // Starts on the token's bytes so far. A token of any other kind (no
    // server sends a large one) is not watched.
    void start(std::string_view token) {
        quote_ = last_ = 0;
        mayEnd_ = false;
        size_t body = 0;
        if (token.starts_with("<!--")) {
            kind_ = Kind::Comment, body = 4;
        } else if (token.starts_with("<?")) {
            kind_ = Kind::Pi, body = 2;
        } else if (token.starts_with("<") && !token.starts_with("<!")) {
            kind_ = Kind::Tag, body = 1;
        } else if (token.starts_with("&")) {
            kind_ = Kind::Reference, body = 1;
        } else {
            kind_ = Kind::None;
            return;
        }
        take(token.substr(body));
    }
    bool watching() const { return kind_ != Kind::None; }
    bool mayEnd() const { return mayEnd_; }
    // Takes in the bytes that follow.
    void take(std::string_view bytes) {
        if (!mayEnd_) mayEnd_ = scan(bytes);
    }

private:
    enum class Kind { None, Comment, Pi, Tag, Reference };

    bool scan(std::string_view bytes) {
        if (bytes.empty()) return false;
        switch (kind_) {
            case Kind::Comment:
                return pairIn(bytes, "--");
            case Kind::Pi:
                return pairIn(bytes, "?>");
            case Kind::Reference:
                return bytes.find(';') != std::string_view::npos;
            case Kind::Tag:
                for (size_t i = 0; i < bytes.size(); ++i) {
                    if (quote_ != 0) {
                        i = bytes.find(quote_, i);
                        if (i == std::string_view::npos) return false;
                        quote_ = 0;
                    } else if (bytes[i] == '\'' || bytes[i] == '"') {
                        quote_ = bytes[i];
                    } else if (bytes[i] == '>') {
                        return true;
                    }
                }
                return false;
            case Kind::None:
                break;
        }
        return true;
    }
    // Whether the two bytes of `pair` stand in a row in `bytes`, or across
    // from the byte before them.
    bool pairIn(std::string_view bytes, std::string_view pair) {
        const bool found = (last_ == pair[0] && bytes.front() == pair[1]) || bytes.find(pair) != std::string_view::npos;
        last_ = bytes.back();
        return found;
    }

    Kind kind_ = Kind::None;
    char quote_ = 0;  // of the attribute value a tag stands in
    char last_ = 0;
    bool mayEnd_ = false;
};

}  // namespace

struct XmlReader::Impl {
    // What the current call waits for: any start tag, a start tag that is
    // read whole when the caller wants it, or the end of the element being read.
    enum class Want { StartTag, Element, Content };

    std::unique_ptr<ByteSource> ownedSource;
    ByteSource* source = nullptr;
    Echo echo;
    XML_Parser parser = nullptr;
    long long parserBytes = 0;           // growth of expat's memory while it parsed
    bool suspended = false;              // expat holds unparsed bytes of what it was given
    uint64_t fed = 0;                    // bytes given to expat
    TokenEnd heldEnd;                    // of a large unfinished token expat holds
    std::optional<Error> inputEnd;       // why no more bytes come, once known
    bool stopping = false;               // XML_StopParser already called in this run
    std::optional<Error> failure;
    const char* refused = nullptr;       // why the document was refused
    const char* limitPassed = nullptr;   // which limit it passed

    Want want = Want::StartTag;
    bool done = false;                   // the current call has its answer
    int depth = 0;                       // open elements, the stream's included
    bool documentEnded = false;          // the stream element has closed

    XmlNode tree;                        // the element handed out next
    std::vector<XmlNode*> open;          // its open elements while it is read
    std::span<const WantedElement> wanted;  // of the current call, with Want::Element
    const WantedElement* wantedAs = nullptr;  // tree's entry among them
    bool tagPending = false;             // the reader stands just behind tree's start tag
    bool tagClosed = false;              // it was an empty-element tag
    bool keepRaw = false;
    uint64_t elementStart = 0, tagEnd = 0, rawEnd = 0;  // offsets: tree's start tag, its end, its end tag
    size_t treeCost = 0;                 // what tree's nodes cost beyond its bytes

    // Bytes received and not yet known to be behind us: from keptBase on.
    // They serve the raw content of an element and the line of an error.
    std::string kept;
    uint64_t keptBase = 0;
    uint64_t consumed = 0;               // end of the last token a handler saw
    uint64_t lineFeeds = 0;              // in everything received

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
        XML_SetStartDoctypeDeclHandler(parser, [](void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            auto& s = *static_cast<Impl*>(ud);
            s.abort(s.refused, "document type declarations are not allowed");
        });
        XML_SetEntityDeclHandler(parser, [](void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
            auto& s = *static_cast<Impl*>(ud);
            s.abort(s.refused, "entity declarations are not allowed");
        });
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
        if (!stopping) XML_StopParser(parser, XML_TRUE);
        stopping = true;
    }
    void abort(const char*& why, const char* text) {
        if (why == nullptr) why = text;
        stopping = true;
        XML_StopParser(parser, XML_FALSE);
    }
    // Where the token being handled starts; the reader has consumed it.
    uint64_t noteConsumed() {
        const auto at = static_cast<uint64_t>(byteIndex(parser));
        consumed = std::max(consumed, at + static_cast<uint64_t>(byteCount(parser)));
        return at;
    }

    static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto& s = *static_cast<Impl*>(ud);
        if (++s.depth > kMaxDepth + 1) return s.abort(s.limitPassed, kNestedTooDeep);
        // Inside an element read whole, its bytes are counted at its end and
        // before each block; the children count the bytes before it.
        if (s.want == Want::Content) return s.addChild(name, atts);
        s.elementStart = s.noteConsumed();
        s.tagEnd = s.consumed;
        s.tree = XmlNode();
        s.treeCost = sizeof(XmlNode);
        const size_t bytes = s.tagEnd - s.elementStart;
        if (!splitName(name, s.tree.name, bytes, s.treeCost)) return s.abort(s.limitPassed, kElementTooLarge);
        s.done = true;
        // An element the caller does not want: its children come next.
        if (s.want == Want::Element && (s.wantedAs = lookUp(s.wanted, s.tree.name)) == nullptr) return s.stop();
        if (!fillAttrs(s.tree, atts, bytes, s.treeCost)) return s.abort(s.limitPassed, kElementTooLarge);
        if (s.want == Want::Element) {
            s.done = false;  // read on, to its end tag
            return s.startContent(s.wantedAs->keepRaw);
        }
        s.tagPending = true;
        s.tagClosed = false;
        s.stop();
    }

    void addChild(const XML_Char* name, const XML_Char** atts) {
        std::vector<XmlNode>& siblings = open.back()->children;
        const size_t bytes = consumed - elementStart;
        // Room for a few children at once; most elements have no more.
        size_t cost = treeCost + sizeof(XmlNode) + (siblings.empty() ? 3 * sizeof(XmlNode) : 0);
        if (bytes + cost > kMaxElementBytes) return abort(limitPassed, kElementTooLarge);
        if (siblings.empty()) siblings.reserve(4);
        XmlNode& n = siblings.emplace_back();
        open.push_back(&n);
        if (!splitName(name, n.name, bytes, cost) || !fillAttrs(n, atts, bytes, cost))
            return abort(limitPassed, kElementTooLarge);
        treeCost = cost;
    }

    static void XMLCALL onEnd(void* ud, const XML_Char*) {
        auto& s = *static_cast<Impl*>(ud);
        if (s.want == Want::Content && s.open.size() > 1) {
            s.open.pop_back();
            --s.depth;
            return;
        }
        const uint64_t at = s.noteConsumed();
        if (s.want != Want::Content) {
            // Expat still reports the end of an empty-element tag after being
            // stopped at its start.
            if (s.done && s.tagPending) s.tagClosed = true;
        } else {
            // Whole, but its last block may have taken it past the limit.
            if (s.consumed - s.elementStart + s.treeCost > kMaxElementBytes)
                return s.abort(s.limitPassed, kElementTooLarge);
            // An empty-element tag has no content (its end event lies within it).
            s.rawEnd = std::max(at, s.tagEnd);
            s.open.clear();
            s.setWant(Want::StartTag);
            s.done = true;
            s.stop();
        }
        if (--s.depth == 0) {
            // The stream is over. Nothing behind its end tag is parsed.
            s.documentEnded = true;
            s.stop();
        }
    }

    static void XMLCALL onText(void* ud, const XML_Char* text, int len) {
        std::string& t = static_cast<Impl*>(ud)->open.back()->text;
        // Expat cuts a text at each reference: room for the pieces to come.
        if (t.empty()) t.reserve(2 * static_cast<size_t>(len));
        t.append(text, static_cast<size_t>(len));
    }
    static void XMLCALL onSkipped(void* ud, const XML_Char*, int) { static_cast<Impl*>(ud)->noteConsumed(); }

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
    void failSyntax(uint64_t line, const char* what) {
        fail(makeError("XML syntax error on line " + std::to_string(line) + ": " + (what ? what : "malformed XML")));
    }
    void failFromParser() {
        const XML_Error code = XML_GetErrorCode(parser);
        // The line of the fault: all line feeds received, less those from the
        // fault's position on.
        const int64_t at = byteIndex(parser);
        uint64_t line = 1 + lineFeeds;
        if (at >= 0) {
            const uint64_t from = std::max<uint64_t>(static_cast<uint64_t>(at), keptBase) - keptBase;
            if (from < kept.size()) line -= countLineFeeds(kept.data() + from, kept.data() + kept.size());
        }
        failSyntax(line, code == XML_ERROR_ABORTED && refused != nullptr ? refused : XML_ErrorString(code));
    }

    uint64_t received() const { return keptBase + kept.size(); }

    // The limit the reader would pass if it read on, or nothing: the element
    // being read, or whatever expat has not parsed yet; and expat's tables.
    const char* overLimit() const {
        const uint64_t held = want == Want::Content ? received() - elementStart + treeCost : received() - consumed;
        if (held > kMaxElementBytes) return kElementTooLarge;
        return parserBytes > kMaxParserBytes ? kNamesTooLarge : nullptr;
    }

    // Drops the bytes that no later answer can need.
    void dropConsumed() {
        const uint64_t keepFrom = (tagPending || keepRaw) ? tagEnd : consumed;
        const uint64_t n = std::min<uint64_t>(keepFrom - std::min(keepFrom, keptBase), kept.size());
        kept.erase(0, n);
        keptBase += n;
        if (kept.capacity() > 4 * kBlockSize && kept.size() < kBlockSize) kept.shrink_to_fit();
    }

    // Whether to read on before expat sees the bytes received since it last
    // parsed. Expat scans an unfinished token again from its start each time
    // it is given more bytes: a large one is given them only once they may
    // finish it, or at the end of the input, a failed read or a limit reached.
    bool holdingBack() const {
        return !inputEnd && heldEnd.watching() && !heldEnd.mayEnd() && overLimit() == nullptr;
    }

    // Parses until the current call has its answer (`done`) or the reader
    // fails. Reads a block only when expat has nothing left to parse.
    bool run() {
        for (done = false;;) {
            if (failure) return false;
            if (done) return true;
            if (documentEnded) {
                fail(makeError("EOF"));
                continue;
            }
            stopping = false;
            XML_Status st;
            if (suspended) {
                suspended = false;
                Counting counting(parserBytes);
                st = XML_ResumeParser(parser);
            } else if (received() > fed && !holdingBack()) {
                const size_t n = static_cast<size_t>(received() - fed);
                // Expat's buffer for the input is not counted with its tables.
                auto* buf = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(n)));
                if (buf == nullptr) {
                    failSyntax(1 + lineFeeds, "out of memory");
                    continue;
                }
                std::memcpy(buf, kept.data() + static_cast<size_t>(fed - keptBase), n);
                fed += n;
                Counting counting(parserBytes);
                st = XML_ParseBuffer(parser, static_cast<int>(n), XML_FALSE);
            } else if (inputEnd) {
                fail(*inputEnd);
                continue;
            } else if (const char* limit = overLimit()) {
                fail(makeError(limit));
                continue;
            } else {
                readBlock();
                continue;
            }
            if (limitPassed != nullptr) {
                fail(makeError(limitPassed));
            } else if (st == XML_STATUS_SUSPENDED) {
                suspended = true;
            } else if (st == XML_STATUS_ERROR) {
                failFromParser();
            } else {
                // Expat stands just behind its last token; the rest is unfinished.
                const int64_t at = byteIndex(parser);
                const uint64_t held = at >= 0 ? static_cast<uint64_t>(at) : fed;
                const bool large = held >= keptBase && fed - held >= kHoldBackFrom;
                heldEnd.start(large ? std::string_view(kept).substr(static_cast<size_t>(held - keptBase))
                                    : std::string_view());
            }
        }
    }

    // Appends the next block to the kept bytes, or notes why there is none.
    void readBlock() {
        dropConsumed();
        const size_t had = kept.size();
        kept.resize(had + kBlockSize);
        char* buf = kept.data() + had;
        auto got = source->read(buf, kBlockSize);
        const size_t n = got ? std::min(*got, kBlockSize) : 0;
        kept.resize(had + n);
        if (!got) {
            inputEnd = got.error();
        } else if (n == 0) {
            // The stream element is still open (its end would have ended the
            // document first).
            inputEnd = makeError("XML syntax error on line " + std::to_string(1 + lineFeeds) + ": unexpected EOF");
        } else {
            if (echo) echo(std::string_view(buf, n));
            lineFeeds += countLineFeeds(buf, buf + n);
            heldEnd.take(std::string_view(buf, n));
        }
    }

    bool seek(Want w) {
        if (failure) return false;
        tagPending = keepRaw = false;
        wantedAs = nullptr;
        want = w;
        return run();
    }

    // A view into the kept bytes, copied once by whoever takes it.
    std::string_view raw() const {
        if (rawEnd <= tagEnd || tagEnd < keptBase) return {};
        return std::string_view(kept).substr(static_cast<size_t>(tagEnd - keptBase),
                                             static_cast<size_t>(rawEnd - tagEnd));
    }
};

XmlReader::XmlReader(std::unique_ptr<ByteSource> source, Echo echo) {
    impl_ = std::make_unique<Impl>(*source, std::move(echo));
    impl_->ownedSource = std::move(source);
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

Result<std::variant<XmlNode, UnwantedElement>> XmlReader::nextElement(std::span<const WantedElement> wanted) {
    Impl& s = *impl_;
    s.wanted = wanted;
    const bool answered = s.seek(Impl::Want::Element);
    s.wanted = {};
    if (!answered) return *s.failure;
    using Next = std::variant<XmlNode, UnwantedElement>;
    if (s.wantedAs == nullptr) return Next(UnwantedElement{std::move(s.tree.name)});
    if (s.wantedAs->keepRaw) s.tree.raw = s.raw();
    return Next(std::in_place_type<XmlNode>, std::move(s.tree));
}

bool XmlReader::failed() const { return impl_->failure.has_value(); }

}  // namespace nw::xml
