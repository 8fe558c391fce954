#include "xmpp/stanzas.h"

namespace nw::xmpp {

SendOutcome sendChat(XmppSession&, const ChatMessage&) { return {0, makeError("not built yet"), {}}; }
Result<Incoming> receiveNext(XmppSession&) { return makeError("not built yet"); }

}  // namespace nw::xmpp
