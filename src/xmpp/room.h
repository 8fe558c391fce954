// A group chat room (XEP-0045) as the alert's recipient: the run asks the
// room what it is (XEP-0030), joins it, posts the alert there, and leaves.
#pragma once

#include <optional>
#include <string>

#include "util/echo.h"
#include "util/random.h"
#include "util/result.h"
#include "xmpp/session.h"

namespace nw::xmpp {

struct RoomRequest {
    std::string room;                     // room@service
    std::string nick;                     // the nickname to ask for
    std::optional<std::string> password;  // the room's, when it has one
};

// Asks `request.room` what it is, then joins it as `request.nick` without
// its history, and once more with a short random suffix to the nickname
// when that one is taken. Gives the occupant address the room let the run
// in as (a nickname the room changed, included). Every wait ends at the
// connection's deadline. Fails with one line: a room that does not exist (it
// is never created), an address that is not a room, a refusal with its
// condition and text. With an `echo`, each step is told there as it comes.
Result<std::string> enterRoom(XmppSession& session, const RoomRequest& request, const Echo& echo,
                              const RandomSource& random);

// Leaves the room that the run is in as `occupant`. Its write is not looked at.
void leaveRoom(XmppSession& session, const std::string& occupant);

// Whether `from` is the occupant address `occupant`: the room's address
// compared without regard to case, the nickname exactly.
bool sameOccupant(const std::string& from, const std::string& occupant);

}  // namespace nw::xmpp
