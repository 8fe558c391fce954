#include "xmpp/opening.h"

#include <thread>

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

namespace {
// Joins the thread it holds when the scope ends, on every return path.
struct JoinOnExit {
    std::thread t;
    ~JoinOnExit() {
        if (t.joinable()) t.join();
    }
};

// The error behind a hint that says what to do about it.
Error withHint(Error e, std::string_view hint) {
    e.text += hint;
    return e;
}

// How the errors of the connect name the proxy and where it came from.
PeerLabel proxyLabel() {
    const char* variable = proxyVariable();
    return {"proxy", variable ? std::string("from ") + variable : std::string()};
}

}  // namespace

Result<XmppSession> openSession(const SessionOptions& options, const Echo& echo, const std::string& configFile,
                                std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The TLS library's set-up costs milliseconds of CPU; do it while the
    // name is resolved and the connection made. Direct TLS needs it at once,
    // and STARTTLS is used whenever a server offers it.
    JoinOnExit tlsSetUp{std::thread(prepareTls)};
    const std::string address = serverAddress(options.server, options.username);
    const auto proxy = proxyFor(address);
    // A port the resolver would wrap around (70000 is 4464) is refused before
    // anything is connected, whether it is the server's or the proxy's.
    if (auto port = checkPort(address, "address"); !port) return port.error();
    if (proxy) {
        if (auto port = checkPort(*proxy, "proxy address"); !port) return port.error();
    }

    auto connected = proxy ? connectTcp(*proxy, deadline, limit, proxyLabel()) : connectTcp(address, deadline, limit);
    if (!connected) {
        if (!proxy && blankSetting(options.server))
            return withHint(connected.error(), " (server is not set in " + configFile + ")");
        return connected.error();
    }
    auto conn = std::make_unique<Connection>(std::move(connected).value());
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
            if (tls.error().kind == Error::Kind::NotTls)
                return withHint(tls.error(), " (is this a STARTTLS port? then set notls = true)");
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
