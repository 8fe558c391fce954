#include "xmpp/route.h"

#include <algorithm>
#include <optional>

#include "transport/address.h"
#include "transport/srv.h"
#include "util/duration.h"
#include "util/text.h"

namespace nw::xmpp {

namespace {

Result<std::vector<Place>> placesOf(const transport::SrvAnswer& answer, const std::string& name,
                                    const transport::SrvDraw& draw) {
    NW_TRY_ASSIGN(const auto ordered, transport::orderSrvTargets(answer.targets, draw));
    std::vector<Place> places;
    for (const auto& t : ordered) places.push_back({t.host + ":" + std::to_string(t.port), "SRV " + name});
    return places;
}

// What the stream's header names: the user name's domain, all behind its
// first "@"; for an anonymous login, which names none, the server's host.
std::string streamDomain(const SessionOptions& options) {
    const auto at = options.username.find('@');
    if (at != std::string::npos) return options.username.substr(at + 1);
    if (options.username.empty()) return transport::serverHost(options.server);
    return {};  // not an account: the negotiation refuses it
}

}  // namespace

Result<Route> findRoute(const SessionOptions& options, const Deadline& deadline, const Echo& echo,
                        const transport::SrvDraw& draw) {
    Route route;
    route.domain = streamDomain(options);
    route.serverBlank = transport::blankSetting(options.server);
    const std::string domain = transport::accountDomain(options.server, options.username);
    if (domain.empty()) {
        route.places.push_back({transport::serverAddress(options.server, options.username), {}});
        route.directTls = !options.notls;
        route.tlsName = transport::tlsServerName(options.server);
        return route;
    }
    if (!transport::fitsDns(domain))
        return makeError("the domain \"" + cutText(domain) +
                         "\" of the user name is not a name DNS can look up (at most 253 bytes, and 1 to 63 "
                         "between two dots)");
    auto debug = [&](const std::string& line) {
        if (options.debug) echo(line);
    };

    route.namesPlaces = true;
    route.tlsName = domain;
    // Both lookups at once: most domains have only the second, so its answer
    // is usually needed too. At most half the opening's time goes to them, so that
    // a DNS server that never answers leaves the rest to the fallback.
    const std::string directName = "_xmpps-client._tcp." + domain;
    const std::string plainName = "_xmpp-client._tcp." + domain;
    std::optional<transport::SrvLookup> direct;
    if (!options.notls) {
        direct.emplace(directName);
        NW_TRY(direct->started());
    }
    transport::SrvLookup plain(plainName);
    NW_TRY(plain.started());
    const auto bound = deadline.limit / 2;
    const Deadline lookups{std::min(Clock::now() + bound, deadline.when), bound};

    std::string notOffered;
    // A target that is not a host name is left out of the answer; the debug
    // echo tells of each, whatever became of the lookup.
    auto tellDropped = [&](const std::string& name, const transport::SrvAnswer& a) {
        for (const auto& target : a.dropped)
            debug("SRV " + name + ": dropped target \"" + cutText(target) + "\" (not a host name)");
    };
    auto failedLookup = [&](const std::string& name, const std::string& failure) {
        const std::string text = "SRV lookup of " + name + ": " + failure;
        debug(text);
        route.note += (route.note.empty() ? "" : "; ") + text;
    };
    // The answer, or a failed one when the lookups' time ran out.
    auto answerOf = [&](transport::SrvLookup& lookup) {
        auto a = lookup.wait(lookups);
        if (a) return std::move(a).value();
        transport::SrvAnswer late;
        late.kind = transport::SrvAnswer::Kind::Failed;
        late.failure = a.error().timedOut() ? "no answer within " + durationText(bound) : a.error().text;
        return late;
    };
    if (direct) {
        const transport::SrvAnswer a = answerOf(*direct);
        tellDropped(directName, a);
        switch (a.kind) {
            case transport::SrvAnswer::Kind::Targets: {
                NW_TRY_ASSIGN(route.places, placesOf(a, directName, draw));
                route.directTls = true;
                route.note.clear();
                return route;
            }
            case transport::SrvAnswer::Kind::NotOffered: notOffered = directName; break;
            case transport::SrvAnswer::Kind::NoRecord: debug("no SRV record " + directName); break;
            case transport::SrvAnswer::Kind::Failed: failedLookup(directName, a.failure); break;
        }
    }
    const transport::SrvAnswer a = answerOf(plain);
    tellDropped(plainName, a);
    switch (a.kind) {
        case transport::SrvAnswer::Kind::Targets: {
            // With TLS asked for, these servers must give it by STARTTLS.
            NW_TRY_ASSIGN(route.places, placesOf(a, plainName, draw));
            route.requireStartTls = !options.notls;
            route.note.clear();
            return route;
        }
        case transport::SrvAnswer::Kind::NotOffered:
            if (notOffered.empty()) notOffered = plainName;
            break;
        case transport::SrvAnswer::Kind::NoRecord: debug("no SRV record " + plainName); break;
        case transport::SrvAnswer::Kind::Failed: failedLookup(plainName, a.failure); break;
    }
    if (!notOffered.empty())
        return makeError(domain + " offers no XMPP service for clients here: its SRV record " + notOffered +
                         " names the target \".\"");
    route.places.push_back({domain + ":5222", route.note.empty() ? "no SRV record" : "after a failed SRV lookup"});
    route.directTls = !options.notls;
    return route;
}

}  // namespace nw::xmpp
