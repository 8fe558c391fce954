// Addresses worked out from the settings: where to connect, the name for the
// direct TLS start, and the host an anonymous login names.
#pragma once

#include <string>

#include "util/result.h"
#include "transport/tcp.h"

namespace nw::transport {

// host:port from the server setting (or the user name's domain), ":5222" added
// when the setting has no colon.
std::string serverAddress(const std::string& server, const std::string& username);

// Whether the server setting is empty or white space only: the address then
// comes from the user name.
bool blankSetting(const std::string& server);

// The account's domain when the server is to be found from it: with a blank
// or white-space-only server setting, the text of the user name after its
// first "@" and before a "/" that follows. Empty otherwise (a server is set,
// the user name holds no "@", or nothing stands behind it).
std::string accountDomain(const std::string& server, const std::string& username);

// The name for the direct TLS start, from the server setting itself.
std::string tlsServerName(const std::string& server);

// The host part of the server setting: the text before the port, without the
// brackets of an IPv6 literal; the host that the connection goes to. Empty for
// a blank setting.
std::string serverHost(const std::string& server);

// Splits "host:port" or "[v6]:port" into a place to connect to. Fails with
// `address "x" has no port`.
Result<HostPort> splitHostPort(const std::string& address);

// Fails when the port of `address` is not a decimal number from 1 to 65535
// (the system's resolver would take 70000 as 4464), naming `what` ("address",
// "proxy address"). An address that cannot be split is left to the connection.
Result<void> checkPort(const std::string& address, const char* what);

}  // namespace nw::transport
