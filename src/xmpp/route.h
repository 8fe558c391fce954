// Where the session connects to and how it is secured: the address of the
// server setting, or, with that setting blank, the server found from the
// account's domain through its SRV records.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "transport/srv.h"
#include "util/deadline.h"
#include "util/echo.h"
#include "util/result.h"
#include "util/session_options.h"

namespace nw::xmpp {

struct Place {
    std::string address;  // host:port: connected to, matched by the proxy exclusions, named to the proxy
    std::string how;      // how it was found, for the debug echo; empty for the server setting
};

struct Route {
    std::vector<Place> places;     // tried in turn, each with its share of the time
    bool namesPlaces = false;      // connection errors name the place beside the address connected to
    bool directTls = false;        // TLS at once; otherwise STARTTLS when offered
    bool requireStartTls = false;  // a plain start must be upgraded: no STARTTLS, no login
    std::string tlsName;           // the name the certificate must be valid for
    // The domain the stream's header names: the user name's (all behind its
    // first "@"), or, for an anonymous login, the host of the server setting.
    std::string domain;
    bool serverBlank = false;      // the server setting was blank: the places came from the user name
    std::string note;              // a failed SRV lookup behind the fallback; told with a failure
};

// The route for these options. With a server setting: its one address, as
// always. With a blank one and a user name that holds a domain: the SRV
// targets of the domain (_xmpps-client for direct TLS unless `notls`, else
// _xmpp-client with STARTTLS), in an order drawn by `draw`, or the domain at
// port 5222 when it has none; the lookups wait at most half the opening's
// limit, and never beyond its deadline. Fails when the domain says it offers
// no client service, or a draw fails. With `debug` on, what the lookups found
// goes to `echo`.
Result<Route> findRoute(const SessionOptions& options, const Deadline& deadline, const Echo& echo,
                        const transport::SrvDraw& draw);

}  // namespace nw::xmpp
