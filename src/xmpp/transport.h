// Opening and closing the session: server address, optional HTTP proxy tunnel,
// TCP connect, direct TLS, then stream negotiation.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"
#include "xmpp/connection.h"
#include "xmpp/session.h"

namespace nw::xmpp {

// The whole session opening (resolution, connect, proxy reply, TLS, every
// negotiation wait) ends after this long.
inline constexpr std::chrono::milliseconds kOpenTimeLimit{20000};

// The limit openSession applies when none is passed: kOpenTimeLimit, unless a
// test build of the program shortened it to provoke time-outs quickly.
std::chrono::milliseconds openTimeLimit();
void setOpenTimeLimit(std::chrono::milliseconds limit);

// Environment lookup, injectable for tests.
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> processEnv(const char* name);

// The proxy address (host[:port]) to tunnel through for `address`, or nothing.
std::optional<std::string> proxyFor(const std::string& address, EnvLookup env = processEnv);

// TCP connect trying every resolved address in turn.
Result<std::unique_ptr<ByteStream>> connectTcp(const std::string& hostPort, Clock::time_point deadline,
                                               std::chrono::milliseconds limit);

// Sends the CONNECT request for `target` and judges the reply.
Result<void> proxyTunnel(Connection& conn, const std::string& target);

// A TLS client over `lower`, verifying the chain against the default trust
// store and the certificate against `serverName`. Handshakes before returning.
Result<std::unique_ptr<ByteStream>> startTlsOver(std::unique_ptr<ByteStream> lower, const std::string& serverName,
                                                 Clock::time_point deadline, std::chrono::milliseconds limit);

// With `debug` on, every block received from the server's first stream header
// on goes to `echo`.
Result<XmppSession> openSession(const SessionOptions& options, const Echo& echo,
                                std::chrono::milliseconds limit = openTimeLimit());
Result<void> closeSession(XmppSession& session);

}  // namespace nw::xmpp
