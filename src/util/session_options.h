// The settings of one XMPP session, as the command line gives them. A plain
// record: the command line fills it without knowing the network, and the
// session reads it without knowing the command line.
#pragma once

#include <string>

namespace nw {

struct SessionOptions {
    std::string server;    // host, optionally ":" and a port
    std::string username;  // localpart@domain, or empty for an anonymous login
    std::string password;
    bool notls = false;    // start in the clear instead of with TLS
    bool debug = false;    // echo what is received to standard error
    bool session = false;  // ask for a session after binding
    std::string status = "xa";
    std::string statusMessage;
};

}  // namespace nw
