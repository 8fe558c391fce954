#include "xmpp/opening.h"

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

// How the errors of the connect name the proxy and where it came from.
transport::PeerLabel proxyLabel() {
    const char* variable = transport::proxyVariable();
    return {"proxy", variable ? std::string("from ") + variable : std::string(), {}};
}

// A TCP connection to `address` ("host:port"), within `share` of the
// deadline, named as the route names its places.
Result<std::unique_ptr<transport::ByteStream>> connectTo(const std::string& address, const Route& route,
                                                         const Deadline& share, const Deadline& deadline,
                                                         transport::PeerLabel label) {
    NW_TRY_ASSIGN(const transport::HostPort to, transport::splitHostPort(address));
    if (route.namesPlaces) label.place = cutText(address);
    return transport::connectTcp(to, share, deadline, label);
}

// A connection to the first place of the route that accepts one (through the
// proxy's tunnel where one is used). When none does, the first failure.
Result<std::unique_ptr<transport::Connection>> connectRoute(const Route& route, const SessionOptions& options,
                                                            const OpeningContext& context) {
    const Deadline& deadline = context.deadline;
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
            context.echo("trying " + address + " (" + place.how + ")" + (proxy ? " through the proxy " + *proxy : ""));

        const transport::PeerLabel label = proxy ? proxyLabel() : transport::PeerLabel{};
        auto stream = connectTo(proxy ? *proxy : address, route,
                                deadline.share(route.places.size() - i, transport::kMinConnectShare), deadline, label);
        if (!stream) {
            // With the server setting blank, the place came from the user name,
            // or is this machine when it holds no domain.
            if (!first) first = !proxy && route.serverBlank
                                    ? withNote(stream.error(), "server is not set in " + cutText(context.configFile))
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

Result<XmppSession> openOn(const Route& route, const SessionOptions& options, const OpeningContext& context) {
    NW_TRY_ASSIGN(auto conn, connectRoute(route, options, context));
    if (route.directTls) {
        auto tls = conn->startTls(route.tlsName);
        if (!tls) {
            closeAfterFailure(*conn);
            if (tls.error().kind == Error::Kind::NotTls)
                return withNote(tls.error(), "is this a STARTTLS port? then set notls = true");
            return tls.error();
        }
    }

    XmppSession session;
    session.connection = std::move(conn);
    auto negotiated =
        negotiateStream(session, options, StreamPlan{route.domain, route.requireStartTls}, context.echo, context.random);
    if (!negotiated) {
        closeAfterFailure(*session.connection);
        return negotiated.error();
    }
    return session;
}

}  // namespace

Result<XmppSession> openSession(const SessionOptions& options, const OpeningContext& context) {
    // The TLS library's set-up costs milliseconds of CPU; it runs while the
    // name is resolved and the connection made. Direct TLS needs the trust
    // store at once; otherwise it is read at a STARTTLS start, if one comes,
    // so that a session that never starts TLS never reads it.
    transport::prepareTls(!options.notls);
    NW_TRY_ASSIGN(const Route route, findRoute(options, context.deadline, context.echo, context.srvDraw));
    auto opened = openOn(route, options, context);
    // The fallback after a failed SRV lookup may be the wrong server: a
    // failure there tells of the lookup too.
    if (!opened && !route.note.empty()) return withNote(std::move(opened).error(), route.note);
    return opened;
}

}  // namespace nw::xmpp
