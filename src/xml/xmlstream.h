// Incoming XML: a pull reader over expat's namespace-aware streaming parser
// that hands out one small tree per element. What the elements mean is the
// caller's: it says which top-level elements it wants read whole.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/echo.h"
#include "util/result.h"

namespace nw::xml {

// What the reader keeps of any one element (its bytes as received and its
// tree), and how deep elements may nest below the stream element.
inline constexpr size_t kMaxElementBytes = size_t{1} << 20;
inline constexpr int kMaxDepth = 256;

// The lasting failures when the server passes a limit: an element (or what
// stands between elements) larger than kMaxElementBytes, elements nested
// deeper than kMaxDepth, or more distinct names than the parser may keep.
inline constexpr const char* kElementTooLarge = "XML element larger than 1 MiB";
inline constexpr const char* kNestedTooDeep = "XML elements nested deeper than 256 levels";
inline constexpr const char* kNamesTooLarge = "XML names of the stream larger than 4 MiB";

struct XmlName {
    std::string ns;  // empty when the element has no namespace
    std::string local;
    bool operator==(const XmlName&) const = default;
    bool is(std::string_view n, std::string_view l) const { return local == l && ns == n; }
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
struct XmlNode : StartTag {
    std::string text;  // character data directly inside, untrimmed
    std::vector<XmlNode> children;
    std::string raw;   // bytes between start and end tag, only when asked for

    // First child with this local name, in any namespace (ns == nullptr) or in `ns`.
    const XmlNode* child(std::string_view local, const char* ns = nullptr) const;
    std::string childText(std::string_view local, const char* ns = nullptr) const;
};

// A top-level element that a caller wants read whole, by its exact name;
// with `keepRaw`, its content is kept as received (XmlNode::raw).
struct WantedElement {
    std::string_view ns;
    std::string_view local;
    bool keepRaw = false;
};

// A top-level element that was not wanted: its name alone.
struct UnwantedElement {
    XmlName name;
};

// Where the bytes come from: the session's connection, or anything else.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // At least one byte, or 0 at end of input, or an error.
    virtual Result<size_t> read(char* buf, size_t len) = 0;
};

class XmlReader {
public:
    // Reads from `source` in blocks of up to 4096 bytes, and only when a token
    // is needed. With an `echo`, every block read is handed to it. The first
    // form keeps the source for as long as the reader lives.
    XmlReader(std::unique_ptr<ByteSource> source, Echo echo);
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
    // The next element (what stands before it passed over as by
    // nextStartTag), read whole when `wanted` lists its name. Any other is
    // handed back by its name alone, and the reader then stays just behind
    // its start tag, so that its children are read next as if they stood
    // alone.
    Result<std::variant<XmlNode, UnwantedElement>> nextElement(std::span<const WantedElement> wanted);
    // True once the reader has met its lasting failure (end of input, syntax
    // error, a limit passed, failed read); every later call fails again with
    // the same text.
    bool failed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nw::xml
