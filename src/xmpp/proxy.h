// HTTP proxy support: choosing the proxy from the environment, and the
// CONNECT tunnel with the judgement of the proxy's reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nw::xmpp {

class Connection;

// Upper case by the Unicode simple case mapping; bytes that are not valid
// UTF-8 are kept as they are.
std::string toUpperUnicode(std::string_view text);

// Whether an exclusion list (entries cut at every comma, untrimmed; an empty
// entry matches everything) switches the proxy off for `address`.
bool excludedByNoProxy(const std::string& address, const std::string& list);

// The host[:port] part of a proxy URL; a value without "scheme://" is taken
// as host[:port] itself.
std::string proxyHostPort(const std::string& url);

// The judgement of one proxy reply head (status line and header lines up to
// and including the empty line): nothing when the tunnel is open.
Result<void> judgeProxyReply(std::string_view head);

// The CONNECT request for `target`, byte for byte.
std::string connectRequest(const std::string& target);

// Largest reply head the tunnel accepts.
inline constexpr size_t kProxyReplyBuffer = 4096;

}  // namespace nw::xmpp
