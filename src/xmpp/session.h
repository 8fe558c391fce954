// The settings of one XMPP session and the open session itself.
#pragma once

#include <memory>
#include <string>

#include "xmpp/connection.h"
#include "xmpp/xmlstream.h"

namespace nw::xmpp {

struct SessionOptions {
    std::string server;
    std::string username;
    std::string password;
    bool notls = false;
    bool debug = false;
    bool session = false;
    std::string status = "xa";
    std::string statusMessage;
};

struct XmppSession {
    std::unique_ptr<Connection> connection;  // TCP, tunnel, or TLS over either
    std::unique_ptr<XmlReader> reader;       // made anew at each stream start
};

}  // namespace nw::xmpp
