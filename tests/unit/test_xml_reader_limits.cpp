// The XML reader's limits: a hostile server fails the reader early, with
// the limit's text and little memory; what is passed over costs nothing; the
// bounds themselves hold exactly.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "xml_support.h"

namespace {

using namespace nw::xmpp;
using namespace nw::transport;
using namespace nw::xml;
using nw::Result;
using nwtest::kHeader;
using nwtest::ScriptedReader;


// Serves `head`, then unit(0), unit(1), ... made as they are read: without end,
// or `units` of them and then end of input. Fills every read, as a fast
// server would, and notes the most heap in use between reads.
class RepeatingSource : public ByteSource {
public:
    RepeatingSource(std::string head, std::function<std::string(uint64_t)> unit, uint64_t units = UINT64_MAX)
        : left_(std::move(head)), unit_(std::move(unit)), units_(units), heapBefore_(heapInUse()) {}

    Result<size_t> read(char* buf, size_t len) override {
        heapPeak = std::max(heapPeak, heapInUse() - std::min(heapInUse(), heapBefore_));
        // A reader that takes in far more than any limit allows is not
        // going to stop by itself.
        if (served > (16u << 20)) return nw::makeError("read far too much");
        size_t n = 0;
        while (n < len) {
            if (at_ == left_.size()) {
                if (next_ == units_) break;
                left_ = unit_(next_++);
                at_ = 0;
            }
            const size_t k = std::min(len - n, left_.size() - at_);
            std::memcpy(buf + n, left_.data() + at_, k);
            at_ += k;
            n += k;
        }
        served += n;
        return n;
    }

    uint64_t served = 0;
    size_t heapPeak = 0;  // above the heap in use when the source was made

private:
    // Zero where the allocator is not glibc's (under a sanitizer, say).
    static size_t heapInUse() {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;  // small blocks, and the large ones mapped apart
    }

    std::string left_;
    size_t at_ = 0;
    std::function<std::string(uint64_t)> unit_;
    uint64_t next_ = 0;
    uint64_t units_;
    size_t heapBefore_;
};

std::function<std::string(uint64_t)> same(std::string unit) {
    return [unit](uint64_t) { return unit; };
}

const std::string kBareHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' ";

// Reads the stream header, then elements (by readElement, or by nextStartTag
// and readRestOf) until the reader fails for good; its text.
std::string readUntilFailure(XmlReader& reader, bool byTag) {
    auto header = reader.nextStartTag();
    if (!header) return header.error().text;
    for (;;) {
        std::string error;
        if (byTag) {
            auto tag = reader.nextStartTag();
            if (!tag) {
                error = tag.error().text;
            } else if (auto node = reader.readRestOf(*tag); !node) {
                error = node.error().text;
            }
        } else if (auto e = readElement(reader); !e) {
            error = e.error().text;
        }
        if (reader.failed()) return error;
    }
}

TEST(XmlReaderLimits, HostilePayloadsFailEarlyWithTheLimitsText) {
    struct Case {
        const char* what;
        std::string head;
        std::function<std::string(uint64_t)> unit;
        std::string error;
        std::string errorByTag = "";  // when reading the unrecognised element whole fails first
    };
    const std::vector<Case> cases = {
        // Inside a top-level element.
        {"text", kHeader + "<message><body>", same("endless text\n"), kElementTooLarge},
        {"attribute of a child", kHeader + "<message><body xml:lang='", same("endless value "), kElementTooLarge},
        {"comment", kHeader + "<message><!--", same("endless comment "), kElementTooLarge},
        {"processing instruction", kHeader + "<message><?pi ", same("endless data "), kElementTooLarge},
        {"CDATA", kHeader + "<message><body><![CDATA[", same("endless <data> "), kElementTooLarge},
        {"nesting", kHeader + "<message>", same("<a>"), kNestedTooDeep},
        {"many children", kHeader + "<message>", same("<a/>"), kElementTooLarge},
        {"many children, long namespace", kHeader + "<message><x xmlns='urn:" + std::string(2000, 'n') + "'>",
         same("<a/>"), kElementTooLarge},
        {"many attributes", kHeader + "<message><a", [](uint64_t i) { return " a" + std::to_string(i) + "=''"; },
         kElementTooLarge},
        {"distinct names", kHeader + "<message>", [](uint64_t i) { return "<a" + std::to_string(i) + "/>"; },
         kElementTooLarge},
        // The stream header.
        {"header attribute", kBareHeader + "id='", same("endless value "), kElementTooLarge},
        {"header attributes", kBareHeader, [](uint64_t i) { return " a" + std::to_string(i) + "=''"; }, kElementTooLarge},
        {"comment before the header", "<?xml version='1.0'?><!--", same("endless comment "), kElementTooLarge},
        {"processing instruction before the header", "<?pi ", same("endless data "), kElementTooLarge},
        // Between elements.
        {"attribute of a top-level element", kHeader + "<presence/><message id='", same("endless value "), kElementTooLarge},
        {"comment between elements", kHeader + "<presence/><!--", same("endless comment "), kElementTooLarge},
        {"processing instruction between elements", kHeader + "<presence/><?pi ", same("endless data "), kElementTooLarge},
        {"nesting of unrecognised elements", kHeader, same("<x>"), kNestedTooDeep},
        {"distinct names between elements", kHeader, [](uint64_t i) { return "<a" + std::to_string(i) + "/>"; },
         kNamesTooLarge},
        {"distinct names in unrecognised elements", kHeader + "<x xmlns='urn:x'>",
         [](uint64_t i) { return "<a" + std::to_string(i) + " b" + std::to_string(i) + "=''/>"; }, kNamesTooLarge,
         kElementTooLarge},
    };
    for (bool byTag : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byTag ? ", by tag and rest" : ", by element"));
            RepeatingSource src(c.head, c.unit);
            XmlReader reader(src, nullptr);
            const std::string& error = byTag && !c.errorByTag.empty() ? c.errorByTag : c.error;
            EXPECT_EQ(readUntilFailure(reader, byTag), error);
            // Stopped within a block of the limit, and failed for good.
            EXPECT_LE(src.served, c.head.size() + kMaxElementBytes + 4096);
            // The element and what expat holds of it, and expat's tables.
            EXPECT_LE(src.heapPeak, 8 * kMaxElementBytes);
            const uint64_t served = src.served;
            EXPECT_EQ(readElement(reader).error().text, error);
            EXPECT_EQ(reader.nextStartTag().error().text, error);
            EXPECT_EQ(src.served, served);
        }
    }
}

TEST(XmlReaderLimits, WhatIsPassedOverCostsNothingAndIsNotLimited) {
    struct Case {
        const char* what;
        std::string head;
        std::string unit;
        int lineFeeds;  // in the unit
    };
    const std::vector<Case> cases = {
        {"white space before the header", "<?xml version='1.0'?>", "\n \t \r\n ", 2},
        {"white space between elements", kHeader + "<presence/>", "\n \t \r\n ", 2},
        {"text between elements", kHeader, "keep-alive text ", 0},
        {"CDATA between elements", kHeader + "<![CDATA[", "<data> ", 0},
        {"small elements", kHeader, "<presence/><message><body>b</body></message>", 0},
        {"end tags of unrecognised elements", kHeader, "<x>a</x>", 0},
    };
    for (bool byTag : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byTag ? ", by tag and rest" : ", by element"));
            // Some megabytes, then the end of input.
            const uint64_t units = (8u << 20) / c.unit.size();
            RepeatingSource src(c.head, same(c.unit), units);
            XmlReader reader(src, nullptr);
            EXPECT_EQ(readUntilFailure(reader, byTag),
                      "XML syntax error on line " + std::to_string(1 + c.lineFeeds * units) + ": unexpected EOF");
            EXPECT_EQ(src.served, c.head.size() + units * c.unit.size());
            EXPECT_LE(src.heapPeak, 256u << 10);
        }
    }
}

TEST(XmlReaderLimits, ElementJustUnderTheLimitIsReadWholeAndALittleMoreFails) {
    const size_t under = kMaxElementBytes - 8192;
    // A child costs its bytes and its node, whose namespace (inherited from
    // the stream) is a string of its own.
    const size_t childCost = sizeof(XmlNode) + std::strlen(kNsClient) + 4;
    struct Case {
        const char* what;
        std::function<std::string(size_t)> element;  // of about that many bytes
        size_t textSize, attrSize, childCount;
    };
    const std::vector<Case> cases = {
        {"text", [](size_t n) { return "<message><body>" + std::string(n, 'b') + "</body></message>"; }, under, 0, 1},
        {"attribute", [](size_t n) { return "<message id='" + std::string(n, 'i') + "'/>"; }, 0, under, 0},
        {"children",
         [&](size_t n) {
             std::string s = "<message>";
             for (size_t i = 0; i < n / childCost; ++i) s += "<a/>";
             return s + "</message>";
         },
         0, 0, under / childCost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedReader src({kHeader + c.element(under) + "<presence/>"}, ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        ASSERT_TRUE(reader.nextStartTag());
        auto e = readElement(reader);
        ASSERT_TRUE(e) << e.error().text;
        EXPECT_EQ(e->childText("body").size(), c.textSize);
        EXPECT_EQ(e->attr("id").size(), c.attrSize);
        EXPECT_EQ(e->children.size(), c.childCount);
        EXPECT_EQ(readElement(reader)->name.local, "presence");

        // Over by more than a block; and over by less, its end in a read
        // of its own, so that only that read's bytes pass the limit.
        for (size_t over : {under + 16384, kMaxElementBytes}) {
            const std::string e = c.element(over);
            ScriptedReader larger({kHeader + e.substr(0, e.size() - 1000), e.substr(e.size() - 1000) + "<presence/>"},
                                  ScriptedReader::After::Forbidden);
            XmlReader& reader2 = larger.reader;
            ASSERT_TRUE(reader2.nextStartTag());
            EXPECT_EQ(readElement(reader2).error().text, kElementTooLarge) << over;
        }
    }
}

TEST(XmlReaderLimits, TwoHundredFiftySixLevelsAreReadAndOneMoreFails) {
    auto nest = [](int levels, const std::string& inner) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += "<a>";
        s += inner;
        for (int i = 0; i < levels; ++i) s += "</a>";
        return s;
    };
    // The message stands at level 1: 255 levels below it reach level 256.
    for (int below : {255, 256}) {
        SCOPED_TRACE(below);
        ScriptedReader src({kHeader + "<message>" + nest(below, "x") + "</message><presence/>"},
                           ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        ASSERT_TRUE(reader.nextStartTag());
        auto e = readElement(reader);
        if (below == 256) {
            EXPECT_EQ(e.error().text, kNestedTooDeep);
            EXPECT_TRUE(reader.failed());
            continue;
        }
        ASSERT_TRUE(e) << e.error().text;
        const XmlNode* n = &*e;
        for (int i = 0; i < below; ++i) n = &n->children.at(0);
        EXPECT_EQ(n->text, "x");
        EXPECT_EQ(readElement(reader)->name.local, "presence");
    }
    // Unrecognised elements count alike: a presence inside 255 of them
    // stands at level 256, inside 256 at level 257.
    for (int around : {255, 256}) {
        SCOPED_TRACE(around);
        std::string wrappers;
        for (int i = 0; i < around; ++i) wrappers += "<x xmlns='urn:x'>";
        ScriptedReader src({kHeader + wrappers + "<presence xmlns='jabber:client'/>"}, ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        ASSERT_TRUE(reader.nextStartTag());
        for (int i = 0; i < around; ++i)
            ASSERT_EQ(readElement(reader).error().text, "unexpected XMPP message urn:x <x/>");
        auto e = readElement(reader);
        if (around == 256) {
            EXPECT_EQ(e.error().text, kNestedTooDeep);
        } else {
            ASSERT_TRUE(e) << e.error().text;
            EXPECT_EQ(e->name.local, "presence");
        }
    }
}

}  // namespace
