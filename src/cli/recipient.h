// The recipient as the command line or the configuration names it: a plain
// address, as it stands, or an XMPP URI (RFC 5122), which may ask to join a
// group chat room (XEP-0147's "join" action, XEP-0045 rooms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nw::cli {

struct Recipient {
    std::string address;  // where the alert goes: an account, or a room
    bool room = false;    // a group chat room, joined before the alert is posted
    std::string nick;     // the nickname in the room that the URI asks for, or ""
    std::optional<std::string> password;  // the room's password, when the URI gives one
};

// Anything that does not begin with "xmpp:" (in any case) is a plain address,
// unchanged. A URI is percent-decoded: "xmpp:bob@example.org" is the address
// bob@example.org, "xmpp:ops@conference.example.org?join;password=s3cret"
// the room ops@conference.example.org with its password, and a resource
// behind the room's address is the nickname to take there. A URI that names
// no address, or that is malformed, fails with
// "the recipient \"<uri>\" is not a valid XMPP URI: <why>".
Result<Recipient> parseRecipient(std::string_view text);

}  // namespace nw::cli
