// The recipient: a plain address as it stands, or an XMPP URI with what it asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/recipient.h"

namespace nw::cli {
namespace {

TEST(Recipient, PlainAddressesAndUris) {
    struct Case {
        std::string text;
        std::string address;
        bool room;
        std::string nick;
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        // Not a URI: unchanged, whatever it holds.
        {"bob@example.org", "bob@example.org", false, "", std::nullopt},
        {"", "", false, "", std::nullopt},
        {"xmpp", "xmpp", false, "", std::nullopt},
        {"bob@example.org?join", "bob@example.org?join", false, "", std::nullopt},
        {" xmpp:bob@example.org", " xmpp:bob@example.org", false, "", std::nullopt},
        // URIs, the scheme in any case.
        {"xmpp:bob@example.org", "bob@example.org", false, "", std::nullopt},
        {"XMPP:bob@example.org", "bob@example.org", false, "", std::nullopt},
        {"xmpp:bob@example.org/phone", "bob@example.org/phone", false, "", std::nullopt},
        {"xmpp:example.org", "example.org", false, "", std::nullopt},
        {"xmpp:bob@example.org?message", "bob@example.org", false, "", std::nullopt},
        {"xmpp:bob@example.org#top", "bob@example.org", false, "", std::nullopt},
        {"xmpp:n%C3%A4ck@example.org", "n\xC3\xA4" "ck@example.org", false, "", std::nullopt},
        {"xmpp:n\xC3\xA4" "ck@example.org", "n\xC3\xA4" "ck@example.org", false, "", std::nullopt},
        {"xmpp:bob@example.org/a%20b%2Fc", "bob@example.org/a b/c", false, "", std::nullopt},
        // Rooms.
        {"xmpp:ops@conference.example.org?join", "ops@conference.example.org", true, "", std::nullopt},
        {"xmpp:ops@conference.example.org?join;password=s3cret", "ops@conference.example.org", true, "", "s3cret"},
        {"xmpp:ops@conference.example.org?join;password=", "ops@conference.example.org", true, "", ""},
        {"xmpp:ops@conference.example.org?join;password=a%3Bb%20c", "ops@conference.example.org", true, "", "a;b c"},
        {"xmpp:ops@conference.example.org/alertbot?join", "ops@conference.example.org", true, "alertbot",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parseRecipient(c.text);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->address, c.address);
        EXPECT_EQ(r->room, c.room);
        EXPECT_EQ(r->nick, c.nick);
        EXPECT_EQ(r->password, c.password);
    }
}

TEST(Recipient, MalformedUrisAreRefusedWithoutShowingAPassword) {
    const std::string lead = "the recipient \"";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"xmpp:", "xmpp:\" is not a valid XMPP URI: it names no address"},
        {"xmpp:?join", "xmpp:?join\" is not a valid XMPP URI: it names no address"},
        {"xmpp:@example.org", "xmpp:@example.org\" is not a valid XMPP URI: its address has nothing before \"@\""},
        {"xmpp:bob@", "xmpp:bob@\" is not a valid XMPP URI: its address has no domain"},
        {"xmpp:bob@example.org/", "xmpp:bob@example.org/\" is not a valid XMPP URI: its address has nothing after \"/\""},
        {"xmpp:bob@exa%2", "xmpp:bob@exa%2\" is not a valid XMPP URI: a \"%\" is not followed by two hexadecimal digits"},
        {"xmpp:bob@exa%zz", "xmpp:bob@exa%zz\" is not a valid XMPP URI: a \"%\" is not followed by two hexadecimal digits"},
        {"xmpp:bob smith@example.org",
         "xmpp:bob smith@example.org\" is not a valid XMPP URI: it holds a character that a URI must percent-encode"},
        {"xmpp:bob%00@example.org",
         "xmpp:bob%00@example.org\" is not a valid XMPP URI: its address holds a control character or what is not UTF-8"},
        {"xmpp:bob%FF@example.org",
         "xmpp:bob%FF@example.org\" is not a valid XMPP URI: its address holds a control character or what is not UTF-8"},
        {"xmpp:bob%40x@example.org",
         "xmpp:bob%40x@example.org\" is not a valid XMPP URI: its address holds an \"@\" or a \"/\" where none may stand"},
        {"xmpp://alice@example.org/bob@example.org",
         "xmpp://alice@example.org/bob@example.org\" is not a valid XMPP URI: it names an account to send from "
         "(\"xmpp://\"), which this program takes from its settings"},
        {"xmpp:bob@example.org?subscribe",
         "xmpp:bob@example.org?subscribe\" is not a valid XMPP URI: the action \"subscribe\" is not one this program "
         "takes (join, or message)"},
        {"xmpp:bob@example.org?message;body=hi",
         "xmpp:bob@example.org?message;body=hi\" is not a valid XMPP URI: it gives the message's own parts, which this "
         "program takes from its command line"},
        {"xmpp:ops@c.example.org?join;nick=x",
         "xmpp:ops@c.example.org?join;nick=x\" is not a valid XMPP URI: \"join\" takes a password and nothing else"},
        {"xmpp:ops@c.example.org?join;password=se cret;x=1",
         "xmpp:ops@c.example.org?join;password=********;x=1\" is not a valid XMPP URI: it holds a character that a URI "
         "must percent-encode"},
        {"xmpp:ops@c\nexample.org", "xmpp:ops@c\xEF\xBF\xBD" "example.org\" is not a valid XMPP URI: it holds a "
                                    "character that a URI must percent-encode"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto r = parseRecipient(text);
        ASSERT_FALSE(r.has_value()) << r->address;
        EXPECT_EQ(r.error().text, lead + error);
    }
}

}  // namespace
}  // namespace nw::cli
