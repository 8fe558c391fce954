// SCRAM: known answers, the channel-binding header, what a server may not
// send, the choice among the forms offered, SASLprep, and the binding data a
// TLS session gives compared with what the server side of it computes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"
#include "xmpp/sasl.h"
#include "xmpp/scram.h"
#include "transport/address.h"
#include "transport/tcp.h"

namespace nw::xmpp {

using namespace nw::transport;
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// ---------------------------------------------------------------- known answers

struct KnownAnswer {
    // Used as the test's suffix as well, so it is limited to letters, digits and underscores.
    const char* name;
    ScramHash hash;
    // The client's nonce is passed in and not drawn at random, which is what makes the messages
    // reproducible.
    std::string user, password, nonce;
    // In the order of the exchange. The two client messages are expected output, the two server
    // messages are input.
    std::string clientFirst, serverFirst, clientFinal, serverFinal;
};
void PrintTo(const KnownAnswer& c, std::ostream* os) { *os << c.name; }

class ScramKnownAnswers : public ::testing::TestWithParam<KnownAnswer> {};

// Walks one client through the full exchange. The steps build on each other: clientFinal needs the
// salt, nonce and iteration count of the server's first message, and verify needs what clientFinal
// worked out from them.
TEST_P(ScramKnownAnswers, BothMessagesAndTheServerSignature) {
    const auto& c = GetParam();
    // The flag 'n' gives the header "n,,", whose base64 form is the biws in each expected final
    // message.
    ScramClient client(c.hash, c.user, c.password, ScramBinding{'n', {}}, c.nonce);
    EXPECT_EQ(client.clientFirst(), c.clientFirst);
    // The word final is special only in class and virtual function declarations, so it can name a
    // variable.
    auto final = client.clientFinal(c.serverFirst);
    ASSERT_TRUE(final.has_value()) << final.error().text;
    EXPECT_EQ(*final, c.clientFinal);
    EXPECT_TRUE(client.verify(c.serverFinal).has_value());
}

// In the third case "ju=li,et" is sent as "ju=3Dli=2Cet", because a bare comma or equals sign
// would read as message syntax. The password holds the same characters but needs no escaping, as
// it goes into the key and not into a message.
INSTANTIATE_TEST_SUITE_P(
    Table, ScramKnownAnswers,
    ::testing::Values(
        // RFC 5802, section 5.
        KnownAnswer{"sha1_rfc5802", ScramHash::Sha1, "user", "pencil", "fyko+d2lbbFgONRv9qkxdawL",
                    "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
                    "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
                    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
                    "v=dpK1nnD2B1boCiHNlp8tLHzVsKQ="},
        // RFC 7677, section 3.
        KnownAnswer{"sha256_rfc7677", ScramHash::Sha256, "user", "pencil", "rOprNGfwEbeRWgbNEkqO",
                    "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
                    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
                    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
                    "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
        // Worked out with Python's hashlib and hmac; "=" and "," in the user
        // name, a non-ASCII password, extensions after the iteration count.
        KnownAnswer{"sha512_escaped_name", ScramHash::Sha512, "ju=li,et", "r0m=o,s\xc3\xa9",
                    "Yf3kR9bXq2LmA0sPzW7uNcVd", "n,,n=ju=3Dli=2Cet,r=Yf3kR9bXq2LmA0sPzW7uNcVd",
                    "r=Yf3kR9bXq2LmA0sPzW7uNcVd8hJ2kL0pQ,s=AQIDBAUGBwgJCgsMDQ4PEA==,i=4096",
                    "c=biws,r=Yf3kR9bXq2LmA0sPzW7uNcVd8hJ2kL0pQ,"
                    "p=AFn860Q4fbQDovohJ0wk1ykjsy6RtxBLRJq7x/LRUSxsQ4OpfBcANgBFvn2d1hblZoIdloHKvYLLCXU4rljZzg==",
                    "v=wEzfiB+jA4J/QUCW7xUUGr+ktBUrYMGraMR9UOiLwA/UP4KHGO4ga+oobpZZu12vp6EkE9Dy3D8MgliiFQ4KiQ=="}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- channel-binding header

const std::string kServerFirst = "r=abc123,s=QSXCR+Q6sek8bf92,i=4096";

// Gives 32 bytes, the size of the exporter and SHA-256 end point data. (0, 1) runs from 00 to 1f
// and (255, -1) from ff down to e0, so bytes above 7f are covered too.
std::string bytesFrom(int first, int step) {
    std::string s;
    for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(first + step * i));
    return s;
}

TEST(ScramBinding, GS2HeaderAndTheChannelBindingAttribute) {
    struct Case {
        ScramBinding binding;
        std::string firstStart, c;  // c= values worked out with Python's base64
    };
    // The c value is the base64 form of the header followed by the raw binding data. For
    // tls-exporter that is 16 + 32 = 48 bytes and so 64 characters without padding; for
    // tls-server-end-point it is 24 + 32 = 56 bytes, which need one pad.
    const std::vector<Case> cases = {
        {{'n', {}}, "n,,n=", "biws"},
        {{'y', {}}, "y,,n=", "eSws"},
        {{'p', {"tls-exporter", bytesFrom(0, 1)}}, "p=tls-exporter,,n=",
         "cD10bHMtZXhwb3J0ZXIsLAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f"},
        {{'p', {"tls-server-end-point", bytesFrom(255, -1)}}, "p=tls-server-end-point,,n=",
         "cD10bHMtc2VydmVyLWVuZC1wb2ludCws//79/Pv6+fj39vX08/Lx8O/u7ezr6uno5+bl5OPi4eA="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstStart);
        ScramClient client(ScramHash::Sha256, "user", "pencil", c.binding, "abc");
        // The header precedes the user name, so the expected message continues with "user" right
        // after "n=".
        EXPECT_EQ(client.clientFirst(), c.firstStart + "user,r=abc");
        auto final = client.clientFinal(kServerFirst);
        ASSERT_TRUE(final.has_value()) << final.error().text;
        // Compares only the part before the nonce. Base64 has no comma, so the first ",r=" ends
        // the c attribute. The proof behind it is left to the known answers.
        EXPECT_EQ(final->substr(0, final->find(",r=")), "c=" + c.c);
    }
}

// ---------------------------------------------------------------- what a server may not send

TEST(ScramServerFirst, RefusedWithWhatWasWrong) {
    const std::string kNotOurNonce = "the server's nonce does not start with the client's nonce and add to it";
    // The limits are tested one step outside, at 4095 and 1000001. A count too long for an integer
    // must still be refused as too large, with its digits cut short in the message. A nonce equal
    // to the client's is refused because the server has to add to it, and an empty salt counts as
    // not base64. The server's own error text is cleaned for display: a line break becomes U+FFFD,
    // and 300 characters are cut to 200 and an ellipsis.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"r=abcSRV,s=QSXCR+Q6sek8bf92,i=4095", "the server asks for 4095 iterations, fewer than 4096"},
        {"r=abcSRV,s=QSXCR+Q6sek8bf92,i=1000001", "the server asks for 1000001 iterations, more than 1000000"},
        {"r=abcSRV,s=QSXCR+Q6sek8bf92,i=99999999999999999999999",
         "the server asks for 99999999999999999999 iterations, more than 1000000"},
        {"r=abcSRV,s=QSXCR+Q6sek8bf92,i=4x96", "the server's iteration count is not a number"},
        {"r=abcSRV,s=QSXCR+Q6sek8bf92,i=-5000", "the server's iteration count is not a number"},
        {"r=abcSRV,s=QSXCR+Q6sek8bf92,i=", "the server's iteration count is not a number"},
        {"r=xyzSRV,s=QSXCR+Q6sek8bf92,i=4096", kNotOurNonce},
        {"r=abc,s=QSXCR+Q6sek8bf92,i=4096", kNotOurNonce},
        {"r=abcSRV,s=not*base64,i=4096", "the server's salt is not base64"},
        {"r=abcSRV,s=,i=4096", "the server's salt is not base64"},
        {"r=abcSRV,i=4096", "the server's first message lacks its nonce, salt or iteration count"},
        {"e=unknown-user", "the server reports an error: unknown-user"},
        {"e=bad\nline", "the server reports an error: bad\xef\xbf\xbdline"},
        {"e=" + std::string(300, 'x'), "the server reports an error: " + std::string(200, 'x') + "\xe2\x80\xa6"},
        {"m=ext,r=abcSRV,s=QSXCR+Q6sek8bf92,i=4096", "the server demands an extension that this client lacks"},
        {"r=abcSRV,,s=QSXCR+Q6sek8bf92,i=4096", "the server's first message is not a list of attributes"},
        {"rabcSRV,s=QSXCR+Q6sek8bf92,i=4096", "the server's first message is not a list of attributes"},
        {"", "the server's first message is not a list of attributes"},
    };
    for (const auto& [serverFirst, error] : cases) {
        SCOPED_TRACE(serverFirst);
        // A new client for each case, so that no state of a refused message reaches the next one.
        ScramClient client(ScramHash::Sha1, "user", "pencil", ScramBinding{'n', {}}, "abc");
        auto final = client.clientFinal(serverFirst);
        ASSERT_FALSE(final.has_value()) << *final;
        EXPECT_EQ(final.error().text, error);
    }
}

// The key's derivation stops at the deadline: a server that asks for a
// million iterations cannot hold the login past it, and one whose count fits
// in the time left is answered as always.
TEST(ScramServerFirst, TheKeyIsDerivedOnlyWithinTheDeadline) {
    const std::string many = "r=abcSRV,s=QSXCR+Q6sek8bf92,i=1000000";
    struct Case {
        const char* name;
        // Holds the moment of expiry and the span quoted in the error text. The two are
        // independent, so a deadline 5 milliseconds away still reports 20 seconds.
        Deadline deadline;
        std::string serverFirst;
        bool timesOut;
    };
    // The first case has the small count of 4096, so it is the expired deadline that refuses it
    // and not the amount of work. The second passes any check made before the start and can time
    // out only within the loop. The third shows that a deadline in itself changes nothing.
    const std::vector<Case> cases = {
        {"passed before the start", Deadline{Clock::now() - 1s, 20s}, "r=abcSRV,s=QSXCR+Q6sek8bf92,i=4096", true},
        {"passing during the derivation", Deadline{Clock::now() + 5ms, 20s}, many, true},
        {"far away", Deadline::in(60s), "r=abcSRV,s=QSXCR+Q6sek8bf92,i=4096", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScramClient client(ScramHash::Sha512, "user", "pencil", ScramBinding{'n', {}}, "abc");
        const auto start = Clock::now();
        auto final = client.clientFinal(c.serverFirst, c.deadline);
        if (!c.timesOut) {
            EXPECT_TRUE(final.has_value()) << final.error().text;
            continue;
        }
        ASSERT_FALSE(final.has_value());
        EXPECT_TRUE(final.error().timedOut());
        // The last equals sign of the message is the one of "i=", so the text behind it is the
        // iteration count that the error must name.
        EXPECT_EQ(final.error().text, "timed out after 20 seconds waiting for the key derivation (" +
                                          c.serverFirst.substr(c.serverFirst.rfind('=') + 1) + " iterations)");
        // A slice of iterations at most after the deadline; a million take far longer.
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

TEST(ScramServerFinal, OnlyTheRightSignaturePasses) {
    // An empty error means that the message is accepted. One changed character fails, and so does
    // the signature cut to 24 characters, which decodes to the first 18 of its 20 bytes: a
    // matching prefix is not enough. Attributes after a correct signature are ignored. An error
    // sent by the server is reported as such and not as a failed proof.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"v=dpK1nnD2B1boCiHNlp8tLHzVsKQ=", ""},
        {"v=dpK1nnD2B1boCiHNlp8tLHzVsKQ=,x=later", ""},
        {"v=okU8aqR3R7ooMzSGgb6tNWrIsII=", "the server did not prove that it knows the password"},
        {"v=dpK1nnD2B1boCiHNlp8tLHzV", "the server did not prove that it knows the password"},
        {"v=", "the server did not prove that it knows the password"},
        {"", "the server did not prove that it knows the password"},
        {"rspauth=1", "the server did not prove that it knows the password"},
        {"e=invalid-proof", "the server reports an error: invalid-proof"},
    };
    for (const auto& [serverFinal, error] : cases) {
        SCOPED_TRACE(serverFinal);
        // User, password and nonce are those of the published SHA-1 example, so the correct
        // signature is known.
        ScramClient client(ScramHash::Sha1, "user", "pencil", ScramBinding{'n', {}}, "fyko+d2lbbFgONRv9qkxdawL");
        // Has to run before verify, since the expected signature depends on the salt, the
        // iteration count and both nonces.
        ASSERT_TRUE(
            client.clientFinal("r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096").has_value());
        auto verified = client.verify(serverFinal);
        EXPECT_EQ(verified.has_value() ? "" : verified.error().text, error);
    }
    // Before the client's final message there is nothing the server could prove.
    ScramClient early(ScramHash::Sha1, "user", "pencil", ScramBinding{'n', {}}, "abc");
    // An empty signature would equal one that has not been computed yet, which is why "v=" is the
    // input to try at this stage.
    EXPECT_FALSE(early.verify("v=").has_value());
}

// ---------------------------------------------------------------- the choice

TEST(ChooseScram, StrongestHashPlusOnlyForAListedTypeAndTheFlag) {
    // Each type has its own fill byte, so the comparison of the data below can tell which binding
    // was taken.
    const ChannelBinding exporter{"tls-exporter", std::string(32, 'x')};
    const ChannelBinding endPoint{"tls-server-end-point", std::string(32, 'e')};
    const ChannelBinding unique{"tls-unique", std::string(12, 'u')};
    using Types = std::optional<std::vector<std::string>>;
    using Session = std::vector<ChannelBinding>;
    struct Case {
        const char* name;
        std::vector<std::string> mechanisms;
        // No value means that the server sent no list of types, which is not the same as an empty
        // list: with SCRAM-SHA-1 alone and an exporter at hand the former gives 'y' and the latter
        // 'n'.
        Types types;
        // What the TLS session can give, with the preferred type first.
        Session session;
        std::string mechanism;  // empty: none chosen
        // 'p' means bound, 'y' that the client could bind but saw no sign that the server can, and
        // 'n' that no binding is used. A server that supports binding has to refuse 'y', so the
        // flag must not be sent once a -PLUS name or a list of types was seen.
        char flag;
        std::string boundType;  // with 'p'
    };
    const std::vector<std::string> sha256Both = {"SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"};
    // The hash is settled first: SCRAM-SHA-256 beats SCRAM-SHA-1-PLUS even though the latter could
    // be bound. Only then does the -PLUS form of that hash come in, provided that the server lists
    // a type the session has. If several types fit, the session's order decides. A -PLUS name
    // alone with no list leaves nothing to choose.
    const std::vector<Case> cases = {
        {"strongest of three", {"SCRAM-SHA-1", "SCRAM-SHA-512", "SCRAM-SHA-256"}, std::nullopt, {exporter},
         "SCRAM-SHA-512", 'y', ""},
        {"no sign of binding, none possible", {"SCRAM-SHA-1"}, std::nullopt, {}, "SCRAM-SHA-1", 'n', ""},
        {"-PLUS offered, no list (refused types): plain with n",
         {"SCRAM-SHA-256", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-1", "SCRAM-SHA-1-PLUS"}, std::nullopt,
         {exporter, endPoint}, "SCRAM-SHA-256", 'n', ""},
        {"-PLUS with the listed type", sha256Both, Types{{"tls-unique", "tls-exporter"}}, {exporter, endPoint},
         "SCRAM-SHA-256-PLUS", 'p', "tls-exporter"},
        {"-PLUS with end point", {"SCRAM-SHA-1-PLUS", "SCRAM-SHA-1"}, Types{{"tls-server-end-point"}},
         {exporter, endPoint}, "SCRAM-SHA-1-PLUS", 'p', "tls-server-end-point"},
        {"the session's order, not the server's", sha256Both,
         Types{{"tls-unique", "tls-server-end-point", "tls-exporter"}}, {exporter, endPoint, unique},
         "SCRAM-SHA-256-PLUS", 'p', "tls-exporter"},
        {"end point before unique", sha256Both, Types{{"tls-unique", "tls-server-end-point"}},
         {exporter, endPoint, unique}, "SCRAM-SHA-256-PLUS", 'p', "tls-server-end-point"},
        {"unique when it is the one listed", sha256Both, Types{{"tls-unique"}}, {exporter, endPoint, unique},
         "SCRAM-SHA-256-PLUS", 'p', "tls-unique"},
        {"unique listed, but the session cannot give it", sha256Both, Types{{"tls-unique"}}, {exporter, endPoint},
         "SCRAM-SHA-256", 'n', ""},
        {"list without the session's types", {"SCRAM-SHA-512-PLUS", "SCRAM-SHA-512"},
         Types{{"tls-server-end-point"}}, {exporter}, "SCRAM-SHA-512", 'n', ""},
        {"a list but no -PLUS form", {"SCRAM-SHA-1"}, Types{{"tls-exporter"}}, {exporter}, "SCRAM-SHA-1", 'n', ""},
        {"empty list", {"SCRAM-SHA-1"}, Types{std::vector<std::string>{}}, {exporter}, "SCRAM-SHA-1", 'n', ""},
        {"hash order before binding", {"SCRAM-SHA-1-PLUS", "SCRAM-SHA-256"}, Types{{"tls-exporter"}}, {exporter},
         "SCRAM-SHA-256", 'n', ""},
        {"-PLUS alone without a list", {"SCRAM-SHA-1-PLUS"}, std::nullopt, {exporter}, "", 0, ""},
        {"names compared exactly", {"scram-sha-1", "SCRAM-SHA-1 ", "SCRAM-SHA-384", "PLAIN"}, std::nullopt,
         {exporter}, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = chooseScram(c.mechanisms, c.types, c.session);
        if (c.mechanism.empty()) {
            EXPECT_FALSE(chosen.has_value()) << chosen->mechanism;
            continue;
        }
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->mechanism, c.mechanism);
        EXPECT_EQ(chosen->binding.flag, c.flag);
        // The binding has a meaning only with 'p'; for the other flags the table leaves the type
        // empty.
        if (c.flag == 'p') {
            EXPECT_EQ(chosen->binding.binding.type, c.boundType);
            // Looks the data up by type, so a type paired with the bytes of another one fails.
            for (const auto& b : c.session) {
                if (b.type == c.boundType) {
                    EXPECT_EQ(chosen->binding.binding.data, b.data);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- SASLprep

TEST(SaslPrep, MapsNormalisesAndRefuses) {
    // Some literals are split because a hex escape takes in every hex digit that follows: without
    // the split, the b after \xa0 would become part of the escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pencil", "pencil"},
        {"I\xc2\xad" "X", "IX"},                      // U+00AD soft hyphen: mapped to nothing
        {"\xe2\x85\xa8", "IX"},                       // U+2168 roman numeral nine: NFKC
        {"a\xc2\xa0" "b", "a b"},                     // U+00A0 no-break space: a space
        {"\xc2\xaa", "a"},                            // U+00AA: NFKC
        {"caf\xc3\xa9", "caf\xc3\xa9"},               // already composed
        {"cafe\xcc\x81", "caf\xc3\xa9"},              // composed by NFKC
    };
    for (const auto& [in, out] : cases) {
        auto r = saslPrep(in);
        ASSERT_TRUE(r.has_value()) << in << ": " << r.error().text;
        EXPECT_EQ(*r, out);
    }
    // Control characters, a zero byte inside the text, text that mixes writing directions and a
    // byte that is not UTF-8 are refused, not dropped. The s suffix keeps the part after the zero
    // byte.
    for (const std::string& bad : {"pw\x07"s, "pw\0x"s, "\xee\x80\x80"s /* U+E000 private use */,
                                  "\xd8\xa7" "a"s /* RandALCat then LCat */, "\xf3\xa0\x80\x81"s /* U+E0001 */,
                                  "\xc8\xb7"s /* U+0237, unassigned in Unicode 3.2 */, "\xff"s}) {
        auto r = saslPrep(bad);
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(r.error().text.rfind("SASLprep: ", 0), 0u) << r.error().text;
        // The prefix "SASLprep: " is 10 characters long, so a longer text means that a reason
        // follows it.
        EXPECT_GT(r.error().text.size(), 10u);
    }
}

// ---------------------------------------------------------------- the TLS session's data

// One TLS handshake at `version` with the test server certificate (with or
// without the extended master secret below TLS 1.3); the client's bindings
// from the stream, and what the server side computes for them.
struct Sides {
    // In the order in which the Connection gives them. The tests compare that order as well,
    // because chooseScram takes it as the order of preference.
    std::vector<ChannelBinding> client;
    // Stays empty if the handshake or the export fails, and then cannot equal the client's 32
    // bytes.
    std::string serverExporter;
    std::string serverUnique;  // the first Finished of the handshake, the client's
    bool extendedMasterSecret = false;

    std::vector<std::string> types() const {
        std::vector<std::string> t;
        for (const auto& b : client) t.push_back(b.type);
        return t;
    }
    // Points into client, so the result is valid only while this object lives and the list is
    // unchanged. Null when the session did not give that type.
    const std::string* data(const std::string& type) const {
        for (const auto& b : client) {
            if (b.type == type) return &b.data;
        }
        return nullptr;
    }
};

// Runs one handshake and collects both views of it: the handler computes the server's values with
// OpenSSL directly, while the client's come from the Connection under test. On failure it records
// the failure and returns what it has so far.
Sides bindOnce(int version, bool extendedMasterSecret = true) {
    const auto& pki = nwtest::TestPki::get();
    // Declared before the server, so it outlives it: the handler writes into it by reference.
    Sides sides;
    nwtest::OneShotServer server([&](int fd) {
        SSL_CTX* ctx = nwtest::serverContext(pki.certFile, pki.keyFile);
        // The same version as minimum and maximum leaves the client no other to negotiate.
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
        // Refusing the extension on one side is enough, as it is used only when both agree. TLS
        // 1.3 does without it.
        if (!extendedMasterSecret) SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            // Large enough for the 32 exported bytes and for any Finished message, which is at
            // most as long as the largest digest, 64 bytes.
            unsigned char out[64];
            static const char label[] = "EXPORTER-Channel-Binding";
            // The label is passed without its terminating zero, hence sizeof label - 1. The final
            // 1 says that a context is present though empty. Below TLS 1.3 that gives other bytes
            // than no context at all, so both sides have to agree on it.
            if (SSL_export_keying_material(ssl, out, 32, label, sizeof label - 1, nullptr, 0, 1) == 1)
                sides.serverExporter.assign(reinterpret_cast<char*>(out), 32);
            // Seen from the server, the peer's Finished is the client's. In a full handshake the
            // client sends the first one, and tls-unique is defined as the first.
            const size_t n = SSL_get_peer_finished(ssl, out, sizeof out);
            sides.serverUnique.assign(reinterpret_cast<char*>(out), n);
            // The call can also return -1 while a handshake is running, so the comparison is with
            // 1 and not with any nonzero value.
            sides.extendedMasterSecret = SSL_get_extms_support(ssl) == 1;
            char buf[8];
            (void)SSL_read(ssl, buf, sizeof buf);  // until the client goes
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    });
    auto to = splitHostPort(server.address());
    // A failed address split is turned into a failed connection result, so that one check below
    // covers both.
    auto tcp = to ? connectTcp(*to, Deadline::in(10s)) : Result<std::unique_ptr<ByteStream>>(to.error());
    if (!tcp) {
        // ADD_FAILURE and a return take the place of ASSERT, which cannot be used in a function
        // that returns a value.
        ADD_FAILURE() << tcp.error().text;
        return sides;
    }
    Connection c(std::move(tcp).value());
    // Limits the handshake too, so a server that stops answering fails the test after 10 seconds
    // instead of hanging it.
    c.setDeadline(Deadline::in(10s));
    auto started = c.startTls("localhost");
    if (!started) {
        ADD_FAILURE() << started.error().text;
        return sides;
    }
    // Read after the handshake and before the close, while the session that the data is derived
    // from still exists.
    sides.client = c.channelBindings();
    (void)c.close();
    // Comes before the return because the handler fills the server's half of the result.
    server.stop();
    return sides;
}

// The hash of the test certificate, signed with ECDSA and SHA-256.
std::string certificateHash() {
    // A file that cannot be opened or parsed gives an empty string. That never equals a real hash,
    // so the comparison in the test reports the problem.
    FILE* f = std::fopen(nwtest::TestPki::get().certFile.c_str(), "r");
    if (!f) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Hashes the DER form of the whole certificate, the form that is sent in the handshake, and
    // not the PEM text of the file.
    const bool ok = X509_digest(cert, EVP_sha256(), md, &len) == 1;
    X509_free(cert);
    return ok ? std::string(reinterpret_cast<char*>(md), len) : std::string();
}

// tls-unique is not defined for TLS 1.3, so it must be absent and not merely empty. The pointers
// are asserted before they are dereferenced.
TEST(TlsChannelBinding, Tls13GivesExporterAndEndPointButNeverUnique) {
    const Sides s = bindOnce(TLS1_3_VERSION);
    EXPECT_EQ(s.types(), (std::vector<std::string>{"tls-exporter", "tls-server-end-point"}));
    ASSERT_NE(s.data("tls-exporter"), nullptr);
    EXPECT_EQ(s.data("tls-exporter")->size(), 32u);
    EXPECT_EQ(*s.data("tls-exporter"), s.serverExporter);
    ASSERT_NE(s.data("tls-server-end-point"), nullptr);
    EXPECT_EQ(*s.data("tls-server-end-point"), certificateHash());
}

TEST(TlsChannelBinding, Tls12WithExtendedMasterSecretGivesAllThree) {
    const Sides s = bindOnce(TLS1_2_VERSION);
    // Confirms the condition that the test is about; without the extension the expected list would
    // be a different one.
    ASSERT_TRUE(s.extendedMasterSecret);
    EXPECT_EQ(s.types(), (std::vector<std::string>{"tls-exporter", "tls-server-end-point", "tls-unique"}));
    ASSERT_EQ(s.client.size(), 3u);
    EXPECT_EQ(*s.data("tls-exporter"), s.serverExporter);
    EXPECT_EQ(*s.data("tls-server-end-point"), certificateHash());
    // The Finished value of TLS 1.2 has 12 bytes.
    EXPECT_EQ(s.data("tls-unique")->size(), 12u);
    EXPECT_EQ(*s.data("tls-unique"), s.serverUnique);
}

// Without the extension the master secret is not tied to the handshake that made it, so neither
// the exporter nor tls-unique identifies the connection reliably. The end point depends on the
// certificate alone and remains.
TEST(TlsChannelBinding, Tls12WithoutExtendedMasterSecretGivesTheEndPointOnly) {
    const Sides s = bindOnce(TLS1_2_VERSION, false);
    ASSERT_FALSE(s.extendedMasterSecret);
    EXPECT_EQ(s.types(), (std::vector<std::string>{"tls-server-end-point"}));
}

}  // namespace
}  // namespace nw::xmpp
