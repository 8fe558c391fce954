// The window's two tasks on the open session, side by side: the receive
// loop, which prints receive errors and keeps what the verdict needs of what
// it reads, and the send task, which writes the alert once.
#pragma once

#include <memory>
#include <string>

#include "util/deadline.h"
#include "util/result.h"
#include "xmpp/session.h"
#include "xmpp/stanzas.h"
#include "xmpp/window.h"

namespace nw::run {

// What the tasks share with the main task. Kept alive by the tasks too, so
// that it outlasts whichever ends last.
struct WindowState;

// Starts the receive loop on `talk`, then the send task with `message` under
// `messageId`. The session must live as long as the process. Fails when a
// thread cannot be started; nothing more happens then.
Result<std::shared_ptr<WindowState>> startWindow(xmpp::XmppSession& talk, xmpp::ChatMessage message,
                                                 std::string messageId);

// What the tasks saw, once the alert's write has returned or `until` passes.
xmpp::WindowLog windowSeen(WindowState& state, Clock::time_point until);

}  // namespace nw::run
