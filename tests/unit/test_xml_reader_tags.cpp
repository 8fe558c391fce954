// The XML reader's tag-by-tag calls: nextStartTag, and readRestOf with the
// tree and the raw content of the element.
#include <gtest/gtest.h>

#include <string>

#include "xml_support.h"

namespace {

using namespace nw::xmpp;
using namespace nw::transport;
using namespace nw::xml;
using nwtest::kHeader;
using nwtest::ScriptedReader;

TEST(XmlReaderTags, NextStartTagPassesOverEverythingElse) {
    ScriptedReader src({kHeader + "  text <!-- comment --><?pi data?><a><b>x</b></a>\n<!-- c --> <c/></stream:stream>"},
                       ScriptedReader::After::Forbidden);
    XmlReader& reader = src.reader;
    auto header = reader.nextStartTag();
    ASSERT_TRUE(header) << header.error().text;
    EXPECT_EQ(header->name, (XmlName{kNsStreams, "stream"}));
    EXPECT_EQ(header->attr("from"), "example.com");
    EXPECT_EQ(header->attr("lang"), "");  // xml:lang is in the XML namespace
    for (const char* local : {"a", "b", "c"}) {
        auto tag = reader.nextStartTag();
        ASSERT_TRUE(tag) << tag.error().text;
        EXPECT_EQ(tag->name, (XmlName{kNsClient, local}));
    }
    // The stream's own end tag is passed over too; then the stream is over.
    EXPECT_EQ(reader.nextStartTag().error().text, "EOF");
}

TEST(XmlReaderTags, ReadRestOfBuildsTheTree) {
    const std::string content = "t1<b xmlns='urn:b' k='v'>in<d/></b>t2&amp;<p:c/>t3<!-- c --><?pi x?>";
    ScriptedReader src({kHeader + "  text <!-- comment --><?pi data?><p:a xmlns:p='urn:p' p:x='1' y='2' xml:lang='de'>",
                        content + "</p:a>\n<z/>"},
                       ScriptedReader::After::Forbidden);
    XmlReader& reader = src.reader;
    ASSERT_TRUE(reader.nextStartTag());
    auto tag = reader.nextStartTag();
    ASSERT_TRUE(tag) << tag.error().text;
    EXPECT_EQ(tag->name, (XmlName{"urn:p", "a"}));
    ASSERT_EQ(tag->attrs.size(), 3u);
    EXPECT_EQ(tag->attrs[0].name, (XmlName{"urn:p", "x"}));
    EXPECT_EQ(tag->attrs[2].name, (XmlName{"http://www.w3.org/XML/1998/namespace", "lang"}));
    EXPECT_EQ(tag->attr("x"), "");
    EXPECT_EQ(tag->attr("y"), "2");

    auto node = reader.readRestOf(*tag, true);
    ASSERT_TRUE(node) << node.error().text;
    EXPECT_EQ(node->name, (XmlName{"urn:p", "a"}));
    EXPECT_EQ(node->attr("y"), "2");
    EXPECT_EQ(node->text, "t1t2&t3");
    EXPECT_EQ(node->raw, content);
    ASSERT_EQ(node->children.size(), 2u);
    EXPECT_EQ(node->children[0].name, (XmlName{"urn:b", "b"}));
    EXPECT_EQ(node->children[0].text, "in");
    EXPECT_EQ(node->children[0].attr("k"), "v");
    ASSERT_EQ(node->children[0].children.size(), 1u);
    EXPECT_EQ(node->children[0].children[0].name, (XmlName{"urn:b", "d"}));
    EXPECT_EQ(node->children[1].name, (XmlName{"urn:p", "c"}));
    EXPECT_NE(node->child("c", "urn:p"), nullptr);
    EXPECT_EQ(node->child("c", "urn:b"), nullptr);
    EXPECT_EQ(node->child("b")->text, "in");

    auto next = reader.nextStartTag();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, (XmlName{kNsClient, "z"}));
    auto empty = reader.readRestOf(*next, true);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->raw, "");
    EXPECT_TRUE(empty->children.empty());
}

TEST(XmlReaderTags, RawIsLeftEmptyUnlessAsked) {
    ScriptedReader src({kHeader + "<a>x<b/></a>"}, ScriptedReader::After::Forbidden);
    XmlReader& reader = src.reader;
    ASSERT_TRUE(reader.nextStartTag());
    auto tag = reader.nextStartTag();
    ASSERT_TRUE(tag);
    auto node = reader.readRestOf(*tag);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->raw, "");
    EXPECT_EQ(node->text, "x");
}


}  // namespace
