#include "xmpp/opening.h"

#include <algorithm>
#include <optional>

#include "transport/address.h"
#include "xmpp/negotiation.h"
#include "transport/proxy.h"
#include "transport/tcp.h"
#include "transport/tls_context.h"
#include "util/text.h"
#include "xmpp/route.h"

namespace nw::xmpp {

namespace {

// Closes a connection that failed on the way: what failed is the error to
// tell, not whatever the close then finds wrong with the connection.
void closeAfterFailure(transport::Connection& conn) {
    [[maybe_unused]] const Result<void> closed = conn.close();
}

// The error behind a hint that says what to do about it.
Error withHint(Error e, std::string_view hint) {
    e.text += hint;
    return e;
}

// How the errors of the connect name the proxy and where it came from.
transport::PeerLabel proxyLabel() {
    const char* variable = transport::proxyVariable();
    return {"proxy", variable ? std::string("from ") + variable : std::string()};
}

// The time for the place at `index` of `count`: its share of what is left
// (at least kMinConnectShare), and all of it for the last place.
Clock::time_point shareEnd(size_t index, size_t count, const Deadline& deadline) {
    if (index + 1 >= count || deadline.unlimited()) return deadline.when;
    const auto now = Clock::now();
    const auto share =
        std::max<Clock::duration>((deadline.when - now) / static_cast<long>(count - index), transport::kMinConnectShare);
    return now + share < deadline.when ? now + share : deadline.when;
}

// A TCP connection to `address` ("host:port"), within `end` when the route
// names its places.
Result<std::unique_ptr<transport::ByteStream>> connectTo(const std::string& address, const Route& route, Clock::time_point end,
                                              const Deadline& deadline, const transport::PeerLabel& label) {
    NW_TRY_ASSIGN(const transport::HostPort to, transport::splitHostPort(address));
    return route.named ? transport::connectTcpNamed(to, end, deadline, label) : transport::connectTcp(to, deadline, label);
}

// A connection to the first place of the route that accepts one (through the
// proxy's tunnel where one is used). When none does, the first failure.
Result<std::unique_ptr<transport::Connection>> connectRoute(const Route& route, const SessionOptions& options, const Echo& echo,
                                                 const std::string& configFile, const Deadline& deadline) {
    std::optional<Error> first;
    for (size_t i = 0; i < route.places.size(); ++i) {
        const Place& place = route.places[i];
        const std::string& address = place.address;
        const auto proxy = transport::proxyFor(address);
        // A port the resolver would wrap around (70000 is 4464) is refused before
        // anything is connected, whether it is the server's or the proxy's.
        NW_TRY(transport::checkPort(address, "address"));
        if (proxy) NW_TRY(transport::checkPort(*proxy, "proxy address"));
        if (options.debug && !place.how.empty())
            echo("trying " + address + " (" + place.how + ")" + (proxy ? " through the proxy " + *proxy : ""));

        const transport::PeerLabel label = proxy ? proxyLabel() : transport::PeerLabel{};
        auto stream =
            connectTo(proxy ? *proxy : address, route, shareEnd(i, route.places.size(), deadline), deadline, label);
        if (!stream) {
            // With the server setting blank, the place came from the user name,
            // or is this machine when it holds no domain.
            if (!first) first = !proxy && transport::blankSetting(options.server)
                                    ? withHint(stream.error(), " (server is not set in " + cutText(configFile) + ")")
                                    : stream.error();
            if (deadline.passed()) break;
            continue;
        }
        auto conn = std::make_unique<transport::Connection>(std::move(stream).value());
        conn->setDeadline(deadline);
        if (proxy) {
            auto tunnel = transport::proxyTunnel(*conn, address);
            if (!tunnel) {
                closeAfterFailure(*conn);
                if (!first) first = tunnel.error();
                if (deadline.passed()) break;
                continue;
            }
        }
        return conn;
    }
    if (!first) return makeError("the route names no server to connect to");
    return *first;
}

Result<XmppSession> openOn(const Route& route, const SessionOptions& options, const Echo& echo,
                           const std::string& configFile, const RandomSource& random, const Deadline& deadline) {
    NW_TRY_ASSIGN(auto conn, connectRoute(route, options, echo, configFile, deadline));
    if (route.directTls) {
        auto tls = conn->startTls(route.tlsName);
        if (!tls) {
            closeAfterFailure(*conn);
            if (tls.error().kind == Error::Kind::NotTls)
                return withHint(tls.error(), " (is this a STARTTLS port? then set notls = true)");
            return tls.error();
        }
    }

    XmppSession session;
    session.connection = std::move(conn);
    auto negotiated = negotiateStream(session, options, echo, route.requireStartTls, random);
    if (!negotiated) {
        closeAfterFailure(*session.connection);
        return negotiated.error();
    }
    return session;
}

}  // namespace

Result<XmppSession> openSession(const SessionOptions& options, const Echo& echo, const std::string& configFile,
                                const RandomSource& random, const Deadline& deadline) {
    // The TLS library's set-up costs milliseconds of CPU; it runs while the
    // name is resolved and the connection made. Direct TLS needs the trust
    // store at once; otherwise it is read at a STARTTLS start, if one comes,
    // so that a session that never starts TLS never reads it.
    transport::prepareTls(!options.notls);
    NW_TRY_ASSIGN(const Route route, findRoute(options, deadline, echo));
    auto opened = openOn(route, options, echo, configFile, random, deadline);
    // The fallback after a failed SRV lookup may be the wrong server: a
    // failure there tells of the lookup too.
    if (!opened && !route.note.empty())
        return Error{opened.error().text + " (" + route.note + ")", opened.error().kind};
    return opened;
}

}  // namespace nw::xmpp
