// Which IQ payloads count as pings.
#include <gtest/gtest.h>

#include "xmpp/stanzas.h"

namespace nw::xmpp {
namespace {

TEST(Ping, ExactSpellingsAnsweredOthersNot) {
    struct Case {
        const char* payload;
        bool ping;
    };
    const Case cases[] = {
        {"<ping xmlns='urn:xmpp:ping'/>", true},
        {"<ping xmlns=\"urn:xmpp:ping\"/>", true},
        {"\n  <ping xmlns='urn:xmpp:ping'/>\r\n\t", true},
        {"\xc2\xa0<ping xmlns='urn:xmpp:ping'/>\xe3\x80\x80", true},  // Unicode white space
        {"<ping xmlns='urn:xmpp:ping\"/>", false},                    // mixed quotes
        {"<ping xmlns='urn:xmpp:ping' />", false},
        {"<ping xmlns='urn:xmpp:ping'></ping>", false},
        {"<p:ping xmlns:p='urn:xmpp:ping'/>", false},
        {"<ping xmlns='urn:xmpp:ping' id='1'/>", false},
        {"<PING xmlns='urn:xmpp:ping'/>", false},
        {"<ping xmlns='urn:xmpp:ping'/><ping xmlns='urn:xmpp:ping'/>", false},
        {"\xe2\x80\x8b<ping xmlns='urn:xmpp:ping'/>", false},  // zero-width space is not white space
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPing(c.payload), c.ping) << c.payload;
}

}  // namespace
}  // namespace nw::xmpp
