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

// Starts the receive loop on `talk`, watching for what `watch` names, then
// the send task with `message` under the watched id. The session must live
// as long as the process. Fails when a thread cannot be started; nothing
// more happens then.
Result<std::shared_ptr<WindowState>> startWindow(xmpp::XmppSession& talk, xmpp::ChatMessage message,
                                                 xmpp::Watch watch);

// What the tasks saw, once the alert's write has returned (and, with
// `untilSettled`, the outcome of an alert to a room is known), or `until`
// passes.
xmpp::WindowLog windowSeen(WindowState& state, Clock::time_point until, bool untilSettled = false);

}  // namespace nw::run
