// The XML reader's failures: each is kept for good, with the same text, and
// nothing more is read; declarations are refused before anything of them.
#include <gtest/gtest.h>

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

// One scripted input and the failure it must end in. Each chunk costs one read, and meeting the
// end costs one more: two chunks followed by End give reads = 3, and no chunks at all give 1.
struct FailureCase {
    const char* what;
    std::vector<std::string> chunks;
    ScriptedReader::After after;
    std::string error;
    int reads;  // reads made up to the failure; never more afterwards
};

TEST(XmlReaderFailure, IsKeptWithTheSameTextAndNothingMoreIsRead) {
    const std::vector<FailureCase> cases = {
        {"end tag, then end of input", {kHeader + "<presence/>\n</stream:stream>"}, ScriptedReader::After::End, "EOF", 1},
        {"end tag in a block of its own", {kHeader + "<presence/>", "</stream:stream>"}, ScriptedReader::After::Forbidden, "EOF", 2},
        {"bytes after the end tag are never parsed", {kHeader + "<presence/></stream:stream><junk", "more"},
         ScriptedReader::After::Forbidden, "EOF", 1},
        {"end of input inside the stream", {kHeader + "\n<presence>\n", "<sta"}, ScriptedReader::After::End,
         "XML syntax error on line 3: unexpected EOF", 3},
        {"end of input before anything", {}, ScriptedReader::After::End, "XML syntax error on line 1: unexpected EOF", 1},
        {"end of input inside the header", {"<?xml version='1.0'?>\n<stream:str"}, ScriptedReader::After::End,
         "XML syntax error on line 2: unexpected EOF", 2},
        {"mismatched tag; later line feeds do not count", {kHeader + "\n\n<presence></message>\n\n\n<a>"},
         ScriptedReader::After::Forbidden, "XML syntax error on line 3: mismatched tag", 1},
        {"malformed in a later block", {kHeader + "\n", "<presence>\n<show>a<</show>"}, ScriptedReader::After::Forbidden,
         "XML syntax error on line 3: not well-formed (invalid token)", 2},
        {"undefined entity", {kHeader + "<presence><status>&nbsp;</status></presence>"}, ScriptedReader::After::Forbidden,
         "XML syntax error on line 1: undefined entity", 1},
        {"invalid UTF-8", {kHeader + "<presence><status>\xE9</status></presence>"}, ScriptedReader::After::Forbidden,
         "XML syntax error on line 1: not well-formed (invalid token)", 1},
        {"failed read", {kHeader + "<presence>"}, ScriptedReader::After::Fail, "read tcp 10.0.0.1:5222: connection reset by peer", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedReader src(c.chunks, c.after, "read tcp 10.0.0.1:5222: connection reset by peer");
        XmlReader& reader = src.reader;
        // This placeholder is overwritten on both paths below: by the header's error, as when the
        // input ends inside the header, or by the loop.
        Result<XmlNode> first = nw::makeError("not reached");
        if (auto header = reader.nextStartTag(); !header) {
            first = header.error();
        } else {
            // The header is handed over without a failure even where the same chunk also holds the
            // fault, as with the mismatched tag.
            EXPECT_FALSE(reader.failed());
            // Elements before the fault are read and dropped, and the loop stops at the first
            // error. With one presence before the stream's end tag it runs twice.
            do first = readElement(reader);
            while (first);
        }
        EXPECT_EQ(first.error().text, c.error);
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(src.reads(), c.reads);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(readElement(reader).error().text, c.error);
            EXPECT_EQ(reader.nextStartTag().error().text, c.error);
        }
        // This tag did not come from the reader; once the reader has failed, readRestOf has to
        // give the kept error all the same.
        StartTag t;
        EXPECT_EQ(reader.readRestOf(t).error().text, c.error);
        EXPECT_EQ(src.reads(), c.reads);
    }
}

// The declaration itself is refused: the last document has neither an entity nor an external
// reference and fails like the others.
TEST(XmlReaderFailure, DeclarationsAreRejectedAndNeverExpanded) {
    // substr(21) cuts off the XML declaration, 21 characters with version='1.0', because one may
    // stand only at the very start of a document and here the document type declaration comes
    // before the stream tag.
    const std::vector<std::string> docs = {
        "<?xml version='1.0'?><!DOCTYPE stream:stream [<!ENTITY boom 'BOOM'>]>" + kHeader.substr(21) +
            "<message><body>&boom;</body></message>",
        "<!DOCTYPE stream:stream SYSTEM 'file:///etc/passwd'>" + kHeader.substr(21) + "<message/>",
        "<!DOCTYPE x [<!ENTITY % p SYSTEM 'http://127.0.0.1:1/x.dtd'> %p;]><x/>",
        "<!DOCTYPE x>\n<x/>",
    };
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc);
        ScriptedReader src({doc}, ScriptedReader::After::Forbidden);
        XmlReader& reader = src.reader;
        auto tag = reader.nextStartTag();
        ASSERT_FALSE(tag) << "got <" << tag->name.local << ">";
        EXPECT_EQ(tag.error().text, "XML syntax error on line 1: document type declarations are not allowed");
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(readElement(reader).error().text, tag.error().text);
    }
}

}  // namespace
