#include "transport/address.h"

#include "util/text.h"

namespace nw::transport {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool blankSetting(const std::string& server) {
    for (char c : server)
        if (!isBlank(c)) return false;
    return true;
}

std::string serverAddress(const std::string& server, const std::string& username) {
    std::string host = server;
    if (blankSetting(server)) {
        auto at = username.find('@');
        if (at != std::string::npos) host = username.substr(at + 1);
    }
    if (server.find(':') == std::string::npos) host += ":5222";
    return host;
}

std::string accountDomain(const std::string& server, const std::string& username) {
    if (!blankSetting(server)) return {};
    auto at = username.find('@');
    if (at == std::string::npos) return {};
    return username.substr(at + 1, username.find('/', at + 1) - (at + 1));
}

std::string tlsServerName(const std::string& server) {
    auto colon = server.rfind(':');
    if (colon != std::string::npos && colon > 0) return server.substr(0, colon);
    return server;
}

std::string serverHost(const std::string& server) {
    if (blankSetting(server)) return {};
    auto hp = splitHostPort(serverAddress(server, {}));
    return hp ? hp->host : std::string();
}

Result<HostPort> splitHostPort(const std::string& address) {
    const std::string named = "address \"" + cutText(address) + "\"";
    auto noPort = [&] { return makeError(named + " has no port"); };
    if (!address.empty() && address[0] == '[') {
        auto close = address.find(']');
        if (close == std::string::npos) return makeError(named + " has an unclosed \"[\"");
        if (close + 1 >= address.size() || address[close + 1] != ':') return noPort();
        std::string port = address.substr(close + 2);
        if (port.empty()) return noPort();
        return HostPort{address.substr(1, close - 1), port, address};
    }
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return noPort();
    std::string host = address.substr(0, colon);
    if (host.find(':') != std::string::npos)
        return makeError(named + " has too many colons (an IPv6 address needs brackets)");
    std::string port = address.substr(colon + 1);
    if (port.empty()) return noPort();
    return HostPort{host, port, address};
}

Result<void> checkPort(const std::string& address, const char* what) {
    auto hp = splitHostPort(address);
    if (!hp) return {};  // the connection says what is wrong with it
    const std::string& p = hp->port;
    unsigned long n = 0;
    bool valid = p.size() <= 5;
    for (char c : p) {
        valid = valid && c >= '0' && c <= '9';
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (valid && n >= 1 && n <= 65535) return {};
    return makeError(std::string(what) + " \"" + cutText(address) + "\" has an invalid port \"" + cutText(p) +
                     "\" (not a number from 1 to 65535)");
}

}  // namespace nw::transport
