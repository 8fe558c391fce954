// The pure parts of the login: base64, DIGEST-MD5, mechanism choice, trimming.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "xmpp/sasl.h"

namespace nw::xmpp {

namespace {

using namespace std::string_literals;

struct DecodeCase {
    const char* name;
    std::string in;
    std::string out;   // expected output when `error` is empty
    std::string error;
};

// Test listings show the case name, not a dump of the case's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, DecodesOrNamesTheOffendingByte) {
    const auto& c = GetParam();
    auto r = decodeBase64(c.in);
    if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(*r, c.out);
    } else {
        ASSERT_FALSE(r.has_value()) << "decoded to " << *r;
        EXPECT_EQ(r.error().text, c.error);
    }
}

const std::string kBad = "illegal base64 data at input byte ";

INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    ::testing::Values(
        DecodeCase{"empty", "", "", ""},
        DecodeCase{"full_group", "QUJD", "ABC", ""},
        DecodeCase{"one_pad", "QUI=", "AB", ""},
        DecodeCase{"two_pads", "QQ==", "A", ""},
        DecodeCase{"all_alphabet", "+/+/", "\xfb\xff\xbf", ""},
        DecodeCase{"binary_zeroes", "AAAA", "\0\0\0"s, ""},
        DecodeCase{"line_breaks_skipped", "\r\nQU\nJD\r\nQQ\n=\r=\n", "ABCA", ""},
        DecodeCase{"only_line_breaks", "\n\r\n", "", ""},
        DecodeCase{"blank_inside", "QU JD", "", kBad + "2"},
        DecodeCase{"tab_at_end", "QUJD\t", "", kBad + "4"},
        DecodeCase{"url_alphabet", "QU-D", "", kBad + "2"},
        DecodeCase{"non_ascii_byte", "QUJ\xc3\xa9", "", kBad + "3"},
        DecodeCase{"pad_first", "=QUJ", "", kBad + "0"},
        DecodeCase{"pad_second", "Q===", "", kBad + "1"},
        DecodeCase{"one_char_left", "QUJDQ", "", kBad + "4"},
        DecodeCase{"three_chars_no_pad", "QUJDQUJ", "", kBad + "4"},
        DecodeCase{"incomplete_group_after_break", "QUJD\nQU", "", kBad + "5"},
        DecodeCase{"second_pad_missing_at_end", "QQ=", "", kBad + "3"},
        DecodeCase{"second_pad_missing_before_breaks", "QQ=\n\n", "", kBad + "5"},
        DecodeCase{"char_where_second_pad_belongs", "QQ=A", "", kBad + "3"},
        DecodeCase{"data_after_padding", "QQ==QUJD", "", kBad + "4"},
        DecodeCase{"pad_after_complete_padding", "QUI==", "", kBad + "4"},
        DecodeCase{"data_after_padding_and_break", "QUI=\nQ", "", kBad + "5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
    EXPECT_EQ(encodeBase64(""), "");
    EXPECT_EQ(encodeBase64("A"), "QQ==");
    EXPECT_EQ(encodeBase64("AB"), "QUI=");
    EXPECT_EQ(encodeBase64("ABC"), "QUJD");
    // Long input: no line breaks are inserted.
    std::string all;
    for (int i = 0; i < 3 * 256; ++i) all.push_back(static_cast<char>(i & 0xff));
    std::string enc = encodeBase64(all);
    EXPECT_EQ(enc.find('\n'), std::string::npos);
    EXPECT_EQ(enc.size(), 1024u);
    auto dec = decodeBase64(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, all);
}

TEST(DigestMd5, KnownAnswerFromRfc2831) {
    EXPECT_EQ(digestMd5Response("chris", "elwood.innosoft.com", "secret", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",
                                "00000001", "imap/elwood.innosoft.com"),
              "d388dad90d4bbd760a152321f2143af7");
}

struct FieldsCase {
    const char* name;
    std::string challenge;
    ChallengeFields fields;
};

void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.name; }

class ChallengeParse : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(ChallengeParse, Fields) { EXPECT_EQ(parseChallengeFields(GetParam().challenge), GetParam().fields); }

INSTANTIATE_TEST_SUITE_P(
    Table, ChallengeParse,
    ::testing::Values(
        FieldsCase{"typical",
                   "realm=\"example.com\",nonce=\"abc\",qop=\"auth\",charset=utf-8,algorithm=md5-sess",
                   {{"realm", "example.com"}, {"nonce", "abc"}, {"qop", "auth"}, {"charset", "utf-8"},
                    {"algorithm", "md5-sess"}}},
        FieldsCase{"pieces_trimmed", " realm=\"r\" ,\tnonce=n\r\n", {{"realm", "r"}, {"nonce", "n"}}},
        // The cut at every comma runs through quoted lists too.
        FieldsCase{"comma_inside_quotes", "qop=\"auth,auth-int\",nonce=x",
                   {{"qop", "\"auth"}, {"nonce", "x"}}},
        FieldsCase{"blanks_around_equals_stay", "realm = \"r\",nonce= \"n\"",
                   {{"realm ", " \"r\""}, {"nonce", " \"n\""}}},
        FieldsCase{"cut_at_first_equals", "nonce=a=b==", {{"nonce", "a=b=="}}},
        FieldsCase{"no_equals_passed_over", "stale,,nonce=n,", {{"nonce", "n"}}},
        FieldsCase{"empty_value", "realm=,nonce=n", {{"realm", ""}, {"nonce", "n"}}},
        FieldsCase{"lone_quote", "realm=\",nonce=n", {{"realm", "\""}, {"nonce", "n"}}},
        FieldsCase{"two_quotes", "realm=\"\"", {{"realm", ""}}},
        FieldsCase{"inner_escapes_kept", "realm=\"a\\\"b\"", {{"realm", "a\\\"b"}}},
        FieldsCase{"unbalanced_quote_kept", "nonce=\"abc", {{"nonce", "\"abc"}}},
        FieldsCase{"name_case_kept", "Realm=R,realm=r", {{"Realm", "R"}, {"realm", "r"}}},
        FieldsCase{"later_replaces_earlier", "nonce=a,nonce=b", {{"nonce", "b"}}},
        FieldsCase{"empty_challenge", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DigestMd5, ResponseTextFieldsInOrderWithTheirQuoting) {
    ChallengeFields f{{"realm", "example.com"}, {"nonce", "N0nce"}, {"qop", "auth"}, {"charset", "utf-8"}};
    // The response value worked out on its own from the formula of RFC 2831.
    EXPECT_EQ(digestResponseText("juliet", "example.com", "s3cret", f, "0123456789abcdef"),
              "username=\"juliet\", realm=\"example.com\", nonce=\"N0nce\", cnonce=\"0123456789abcdef\", "
              "nc=00000001, qop=auth, digest-uri=\"xmpp/example.com\", response=46020ddb7d1e77e9dbde7e2df56a2661, "
              "charset=utf-8");
}

TEST(DigestMd5, AbsentFieldsGiveEmptyValuesAndEmptyRealmInA1) {
    ChallengeFields f{{"nonce", "n"}};
    std::string text = digestResponseText("u", "d@x/y", "p", f, "c");
    EXPECT_EQ(text, "username=\"u\", realm=\"\", nonce=\"n\", cnonce=\"c\", nc=00000001, qop=, "
                    "digest-uri=\"xmpp/d@x/y\", response=dc0c9f695c9e0d19261dc4b862786c0f, charset=");
}

TEST(DigestMd5, ValuesInsertedUnescaped) {
    ChallengeFields f{{"realm", "a\"b<c"}, {"nonce", "x,y"}, {"qop", "\"auth"}, {"charset", "&"}};
    std::string text = digestResponseText("l\"p", "d", "p", f, "c");
    EXPECT_EQ(text.rfind("username=\"l\"p\", realm=\"a\"b<c\", nonce=\"x,y\", cnonce=\"c\", nc=00000001, "
                         "qop=\"auth, digest-uri=\"xmpp/d\", response=",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.substr(text.size() - 11), ", charset=&");
}

TEST(Mechanisms, ServerOrderDecidesAmongExactNames) {
    struct Case {
        std::vector<std::string> offered;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {{"SCRAM-SHA-1", "DIGEST-MD5", "PLAIN"}, "DIGEST-MD5"},
        {{"PLAIN", "DIGEST-MD5"}, "PLAIN"},
        {{"ANONYMOUS", "PLAIN"}, "PLAIN"},
        {{"plain"}, std::nullopt},
        {{" PLAIN", "PLAIN "}, std::nullopt},
        {{"digest-md5", "DIGEST-MD5"}, "DIGEST-MD5"},
        {{"SCRAM-SHA-1", "EXTERNAL"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseMechanism(c.offered), c.chosen) << formatMechanismList(c.offered);
    }
    EXPECT_EQ(formatMechanismList({}), "[]");
    EXPECT_EQ(formatMechanismList({"plain"}), "[plain]");
    EXPECT_EQ(formatMechanismList({"SCRAM-SHA-1", "EXTERNAL"}), "[SCRAM-SHA-1 EXTERNAL]");
}

TEST(Plain, MessageHasEmptyAuthzidLocalPartAndPassword) {
    EXPECT_EQ(plainMessage("juliet", "pw"), "\0juliet\0pw"s);
    EXPECT_EQ(encodeBase64(plainMessage("juliet", "pw")), "AGp1bGlldABwdw==");
    EXPECT_EQ(plainMessage("", ""), "\0\0"s);
}



}  // namespace
}  // namespace nw::xmpp
