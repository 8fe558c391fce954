#include "xmpp/opening.h"

#include "xmpp/address.h"
#include "xmpp/negotiation.h"
#include "xmpp/proxy.h"
#include "xmpp/tcp.h"
#include "xmpp/tls.h"

namespace nw::xmpp {

namespace {
std::chrono::milliseconds currentOpenTimeLimit = kOpenTimeLimit;  // set before any task starts
}  // namespace

std::chrono::milliseconds openTimeLimit() { return currentOpenTimeLimit; }
void setOpenTimeLimit(std::chrono::milliseconds limit) { currentOpenTimeLimit = limit; }

Result<XmppSession> openSession(const SessionOptions& options, const Echo& echo, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The TLS library's set-up costs milliseconds of CPU; it runs while the
    // name is resolved and the connection made. Direct TLS needs the trust
    // store at once; otherwise it is read at a STARTTLS start, if one comes,
    // so that a session that never starts TLS never reads it.
    prepareTls(!options.notls);
    const std::string address = serverAddress(options.server, options.username);
    const auto proxy = proxyFor(address);
    // A port the resolver would wrap around (70000 is 4464) is refused before
    // anything is connected, whether it is the server's or the proxy's.
    if (auto port = checkPort(address, "address"); !port) return port.error();
    if (proxy) {
        if (auto port = checkPort(*proxy, "proxy address"); !port) return port.error();
    }

    auto conn = std::make_unique<Connection>(TRY(connectTcp(proxy ? *proxy : address, deadline, limit)));
    conn->setDeadline(deadline, limit);

    if (proxy) {
        auto tunnel = proxyTunnel(*conn, address);
        if (!tunnel) {
            (void)conn->close();
            return tunnel.error();
        }
    }
    if (!options.notls) {
        auto tls = conn->startTls(tlsServerName(options.server));
        if (!tls) {
            (void)conn->close();
            return tls.error();
        }
    }

    XmppSession session;
    session.connection = std::move(conn);
    auto negotiated = negotiateStream(session, options, echo);
    if (!negotiated) {
        (void)session.connection->close();
        return negotiated.error();
    }
    // From here on the session's reads and writes wait as long as they need.
    session.connection->setDeadline(Clock::time_point::max(), limit);
    return session;
}

}  // namespace nw::xmpp
