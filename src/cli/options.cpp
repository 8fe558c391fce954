#include "cli/options.h"

#include <cstdio>
#include <cstdlib>

#include "xmpp/transport.h"

namespace nw::cli {

std::string quoteText(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string usageText(const config::cfgStruct&) { return "usage: example [options]\n"; }
ParseOutcome parseOptions(const config::cfgStruct& cfg, const std::vector<std::string>&) {
    ParseOutcome out;
    out.options.server = cfg.srv;
    out.options.username = cfg.usr;
    out.options.password = cfg.pwd;
    out.options.notls = cfg.notls;
    return out;
}
std::optional<xmpp::XmppSession> jabberClient(const config::cfgStruct& cfg, const std::vector<std::string>& args) {
    auto parsed = parseOptions(cfg, args);
    auto s = xmpp::openSession(parsed.options);
    if (!s) {
        std::fputs((s.errorText() + "\n").c_str(), stdout);
        return std::nullopt;
    }
    return std::move(*s);
}

}  // namespace nw::cli
