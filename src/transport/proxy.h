// HTTP proxy support: choosing the proxy from the environment, and the
// CONNECT tunnel with the judgement of the proxy's reply.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace nw::transport {

class Connection;

// Environment lookup, injectable for tests.
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> processEnv(const char* name);

// The proxy address (host[:port]) to tunnel through for `address`, or nothing:
// HTTP_PROXY (not under CGI, where a request header can set it), else
// http_proxy; unless NO_PROXY (else no_proxy) has an entry that occurs in the
// address, compared in upper case.
std::optional<std::string> proxyFor(const std::string& address, EnvLookup env = processEnv);

// The name of the variable whose URL proxyFor takes ("HTTP_PROXY" or
// "http_proxy"), or nullptr when neither names a proxy.
const char* proxyVariable(EnvLookup env = processEnv);

// Sends the CONNECT request for `target` and judges the proxy's reply: nothing
// when the tunnel is open.
Result<void> proxyTunnel(Connection& conn, const std::string& target);

}  // namespace nw::transport
