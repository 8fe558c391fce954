// One open XMPP session, and the settings it was opened with.
#pragma once

#include <memory>
#include <string>

#include "transport/connection.h"
#include "util/session_options.h"
#include "xml/xmlstream.h"

namespace nw::xmpp {

struct XmppSession {
    std::unique_ptr<transport::Connection> connection;  // TCP, tunnel, or TLS over either
    std::unique_ptr<xml::XmlReader> reader;       // made anew at each stream start
    std::string boundJid;                    // the full address the server bound; may be empty
};

}  // namespace nw::xmpp
