#include "xmpp/transport.h"

#include <cstdlib>

namespace nw::xmpp {

std::string serverAddress(const std::string& server, const std::string&) { return server; }
std::string tlsServerName(const std::string& server) { return server; }
std::optional<std::string> processEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}
std::optional<std::string> proxyFor(const std::string&, EnvLookup) { return std::nullopt; }
Result<std::unique_ptr<ByteStream>> connectTcp(const std::string&, Clock::time_point, std::chrono::milliseconds) {
    return makeError("not built yet");
}
Result<void> proxyTunnel(Connection&, const std::string&) { return makeError("not built yet"); }
Result<std::unique_ptr<ByteStream>> startTlsOver(std::unique_ptr<ByteStream>, const std::string&, Clock::time_point,
                                                 std::chrono::milliseconds) {
    return makeError("not built yet");
}
Result<XmppSession> openSession(const SessionOptions&, std::chrono::milliseconds) { return makeError("not built yet"); }
Result<void> closeSession(XmppSession& session) {
    if (session.connection) return session.connection->close();
    return {};
}

}  // namespace nw::xmpp
