#include "cli/recipient.h"

#include <algorithm>
#include <vector>

#include "util/text.h"
#include "util/utf8.h"

namespace nw::cli {

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// An IRI may hold any character beyond ASCII as it is (RFC 3987).
bool isBeyondAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What went wrong with a URI, worded for the line that refuses it.
struct Why {
    std::string text;
};

// `part` with its percent-encoded octets decoded; every other character must
// be one that `allowed` lets stand as it is.
template <class Allowed>
std::optional<std::string> decoded(std::string_view part, Allowed allowed, Why& why) {
    std::string out;
    for (size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            const int hi = i + 2 < part.size() ? hexValue(part[i + 1]) : -1;
            const int lo = i + 2 < part.size() ? hexValue(part[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                why.text = "a \"%\" is not followed by two hexadecimal digits";
                return std::nullopt;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            continue;
        }
        if (!allowed(c)) {
            why.text = "it holds a character that a URI must percent-encode";
            return std::nullopt;
        }
        out.push_back(c);
    }
    // What an address may hold: well-formed UTF-8 without control characters.
    for (std::string_view rest = out; !rest.empty();) {
        char32_t cp = 0;
        const size_t n = decodeUtf8(rest, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7f) {
            why.text = "its address holds a control character or what is not UTF-8";
            return std::nullopt;
        }
        rest.remove_prefix(n);
    }
    return out;
}

// The characters an XMPP URI's path holds as they are (RFC 5122): those of a
// node or a resource, and the domain's.
bool inPath(char c) { return isUnreserved(c) || isSubDelim(c) || isBeyondAscii(c) || c == ':'; }
bool inQuery(char c) { return isUnreserved(c) || isBeyondAscii(c); }

Result<Recipient> parseUri(std::string_view uri, Why& why) {
    std::string_view rest = uri.substr(5);  // behind "xmpp:"
    if (rest.starts_with("//")) {
        why.text = "it names an account to send from (\"xmpp://\"), which this program takes from its settings";
        return Error{};
    }
    rest = rest.substr(0, rest.find('#'));  // a fragment says nothing of the recipient
    const size_t q = rest.find('?');
    const std::string_view path = rest.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

    if (path.empty()) {
        why.text = "it names no address";
        return Error{};
    }
    // node@domain/resource, each part decoded on its own.
    const size_t slash = path.find('/');
    const std::string_view bare = path.substr(0, slash);
    const size_t at = bare.find('@');
    const std::string_view nodePart = at == std::string_view::npos ? std::string_view() : bare.substr(0, at);
    const std::string_view domainPart = at == std::string_view::npos ? bare : bare.substr(at + 1);
    const std::string_view resourcePart = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (at != std::string_view::npos && nodePart.empty()) {
        why.text = "its address has nothing before \"@\"";
        return Error{};
    }
    if (domainPart.empty()) {
        why.text = "its address has no domain";
        return Error{};
    }
    if (slash != std::string_view::npos && resourcePart.empty()) {
        why.text = "its address has nothing after \"/\"";
        return Error{};
    }
    const auto node = decoded(nodePart, inPath, why);
    if (!node) return Error{};
    const auto domain = decoded(domainPart, inPath, why);
    if (!domain) return Error{};
    const auto resource = decoded(resourcePart, [](char c) { return inPath(c) || c == '@' || c == '/'; }, why);
    if (!resource) return Error{};
    if (domain->find_first_of("@/") != std::string::npos || node->find_first_of("@/") != std::string::npos) {
        why.text = "its address holds an \"@\" or a \"/\" where none may stand";
        return Error{};
    }

    Recipient r;
    const std::string bareAddress = node->empty() ? *domain : *node + "@" + *domain;
    // The action and its pairs: "join;password=...", or "message".
    std::vector<std::string_view> pieces;
    for (size_t start = 0; q != std::string_view::npos;) {
        const size_t semi = query.find(';', start);
        pieces.push_back(query.substr(start, semi == std::string_view::npos ? semi : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    const std::string_view action = pieces.empty() ? std::string_view() : pieces.front();
    if (action.empty() || action == "message") {
        if (pieces.size() > 1) {
            why.text = "it gives the message's own parts, which this program takes from its command line";
            return Error{};
        }
        r.address = resource->empty() ? bareAddress : bareAddress + "/" + *resource;
        return r;
    }
    if (action != "join") {
        why.text = "the action \"" + cutText(action) + "\" is not one this program takes (join, or message)";
        return Error{};
    }
    r.room = true;
    r.address = bareAddress;
    r.nick = *resource;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view pair = pieces[i];
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) != "password" || eq == std::string_view::npos) {
            why.text = "\"join\" takes a password and nothing else";
            return Error{};
        }
        auto value = decoded(pair.substr(eq + 1), inQuery, why);
        if (!value) return Error{};
        r.password = std::move(*value);
    }
    return r;
}

bool startsWithScheme(std::string_view text) {
    static constexpr std::string_view kScheme = "xmpp:";
    if (text.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != kScheme[i]) return false;
    }
    return true;
}

// The URI as a line may show it: a password in it is not.
std::string shown(std::string_view uri) {
    static constexpr std::string_view kPassword = ";password=";
    std::string out;
    while (true) {
        const size_t at = uri.find(kPassword);
        if (at == std::string_view::npos) break;
        out.append(uri.substr(0, at + kPassword.size()));
        out.append("********");
        uri.remove_prefix(at + kPassword.size());
        uri.remove_prefix(std::min(uri.find_first_of(";#"), uri.size()));
    }
    out.append(uri);
    return cutText(out);
}

}  // namespace

Result<Recipient> parseRecipient(std::string_view text) {
    if (!startsWithScheme(text)) return Recipient{std::string(text), false, {}, std::nullopt};
    Why why;
    auto r = parseUri(text, why);
    if (!r) return makeError("the recipient \"" + shown(text) + "\" is not a valid XMPP URI: " + why.text);
    return r;
}

}  // namespace nw::cli
