// Where the session connects: server address, TLS name, proxy choice.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "transport/address.h"
#include "transport/proxy.h"
#include "transport/tcp.h"
#include "xmpp/opening.h"

namespace nw::transport {

using namespace nw::xml;
namespace {

// The first two fields are the input, the other three what is expected of it. Only `address`
// depends on the user name too; `tlsName` and `host` come from the server setting alone.
struct AddressCase {
    std::string server, username, address, tlsName, host;
};

TEST(ServerAddress, FromSettingOrUserName) {
    const AddressCase cases[] = {
        {"h", "a@d", "h:5222", "h", "h"},
        {"h:5269", "a@d", "h:5269", "h", "h"},
        {"", "a@d", "d:5222", "", ""},
        {" \t ", "a@d", "d:5222", " \t ", ""},
        {"", "a@d@e/r", "d@e/r:5222", "", ""},
        {"", "nodomain", ":5222", "", ""},
        {"", "", ":5222", "", ""},
        {" h ", "a@d", " h :5222", " h ", " h "},
        {":5223", "a@d", ":5223", ":5223", ""},
        {"[::1]:5222", "", "[::1]:5222", "[::1]", "::1"},
        {"[::1]", "", "[::1]", "[:", ""},
        {"a:b:c", "", "a:b:c", "a:b", ""},
        {"h:", "", "h:", "h", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("server \"" + c.server + "\", user \"" + c.username + "\"");
        // A blank setting gives way to what follows the first `@` of the user name, resource
        // included: `a@d@e/r` becomes `d@e/r:5222`. The default port is added only where there is
        // no colon at all, so `h:` and `[::1]` stay as they are.
        EXPECT_EQ(serverAddress(c.server, c.username), c.address);
        // The setting up to its last colon, untrimmed: `a:b:c` gives `a:b`, and `[::1]` without a
        // port gives `[:`. A colon in first place cuts nothing off, so `:5223` stays whole.
        EXPECT_EQ(tlsServerName(c.server), c.tlsName);
        // Stricter than the TLS name: brackets come off, and a setting that does not split into
        // host and port, such as `a:b:c` or `h:`, gives an empty host.
        EXPECT_EQ(serverHost(c.server), c.host);
    }
}

// The environment as a map, for the injected lookup.
std::map<std::string, std::string>* fakeEnv = nullptr;
// Works only while a FakeEnv lives, since `fakeEnv` is null otherwise. A variable that is set but
// empty comes back as an empty string, not as nullopt; the REQUEST_METHOD case with an empty value
// depends on that difference.
std::optional<std::string> lookupFake(const char* name) {
    auto it = fakeEnv->find(name);
    if (it == fakeEnv->end()) return std::nullopt;
    return it->second;
}

// One case's environment, seen by lookupFake while it lives, and named in
// the trace of what the case checks.
class FakeEnv {
public:
    // Takes the map over and points the global at this object's own member. Keep one FakeEnv alive
    // at a time and do not copy it: the destructor of any of them clears the pointer for all.
    explicit FakeEnv(std::map<std::string, std::string> env) : env_(std::move(env)) { fakeEnv = &env_; }
    ~FakeEnv() { fakeEnv = nullptr; }
    std::string describe() const {
        std::string desc;
        // The map is sorted by name, so the trace does not depend on how a case lists its
        // variables.
        for (const auto& [k, v] : env_) desc += k + "=" + v + " ";
        return desc;
    }

private:
    std::map<std::string, std::string> env_;
};

// An empty `proxy` stands for a direct connection.
struct ProxyCase {
    std::map<std::string, std::string> env;
    std::string address;
    std::optional<std::string> proxy;
};

TEST(ProxyFor, EnvironmentVariablesInOrder) {
    // The upper-case name is asked first and the lower-case one only if that is unset or empty,
    // for the URL and for the exclusion list alike. With NO_PROXY empty, no_proxy `h` is used and
    // matches `h:5222`, so no proxy is left.
    const ProxyCase cases[] = {
        {{}, "h:5222", std::nullopt},
        {{{"HTTP_PROXY", ""}, {"http_proxy", ""}}, "h:5222", std::nullopt},
        {{{"HTTP_PROXY", "http://p:3128"}}, "h:5222", "p:3128"},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "http://q:8080"}}, "h:5222", "q:8080"},
        {{{"HTTP_PROXY", "http://p:3128"}, {"http_proxy", "http://q:8080"}}, "h:5222", "p:3128"},
        // NO_PROXY set and not matching: no_proxy is not looked at.
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other"}, {"no_proxy", "h"}}, "h:5222", "p:1"},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "h"}}, "h:5222", std::nullopt},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "H"}}, "h:5222", std::nullopt},
        {{{"http_proxy", "https://u:pw@p:443/path"}}, "h:5222", "p:443"},
        {{{"HTTP_PROXY", "http://p"}}, "h:5222", "p"},
        {{{"HTTP_PROXY", "http://[::1]:3128"}}, "h:5222", "[::1]:3128"},
        {{{"HTTP_PROXY", "127.0.0.1:3128"}}, "h:5222", "127.0.0.1:3128"},
        // The exclusion list alone does nothing.
        {{{"NO_PROXY", "x"}}, "h:5222", std::nullopt},
        // Under CGI, HTTP_PROXY may come from a request header: not used.
        {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}}, "h:5222", std::nullopt},
        {{{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://evil:1"}, {"http_proxy", "http://p:1"}}, "h:5222", "p:1"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so the destructor has cleared the pointer before the next case
        // sets it.
        const FakeEnv env(c.env);
        SCOPED_TRACE(env.describe());
        EXPECT_EQ(proxyFor(c.address, lookupFake), c.proxy);
    }
}

// The variable named in the errors of a proxy that cannot be reached: the one
// whose URL is used, also when an exclusion list then switches it off.
TEST(ProxyVariable, TheOneWhoseUrlIsUsed) {
    const struct {
        std::map<std::string, std::string> env;
        const char* variable;
    } cases[] = {
        {{}, nullptr},
        {{{"HTTP_PROXY", "http://p:1"}}, "HTTP_PROXY"},
        {{{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://q:1"}}, "HTTP_PROXY"},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "http://q:1"}}, "http_proxy"},
        {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://q:1"}}, "http_proxy"},
        {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}}, nullptr},
        {{{"http_proxy", "http://q:1"}, {"NO_PROXY", "h"}}, "http_proxy"},
    };
    for (const auto& c : cases) {
        const FakeEnv env(c.env);
        SCOPED_TRACE(env.describe());
        const char* got = proxyVariable(lookupFake);
        // Both sides may be null, and a std::string must not be built from a null pointer.
        // Comparing the raw pointers would compare addresses instead of names.
        EXPECT_EQ(std::string(got ? got : "(none)"), std::string(c.variable ? c.variable : "(none)"));
    }
}

// Leading zeros pass, a sign does not, not even `+`. The port of twenty digits is more than 64
// bits can hold, so it shows that a huge number is refused and does not wrap round into the range.
TEST(CheckPort, DecimalFrom1To65535) {
    const struct {
        std::string address;
        std::string error;  // "" when accepted
    } cases[] = {
        {"h:5222", ""},
        {"h:1", ""},
        {"h:65535", ""},
        {"[::1]:05222", ""},
        {"h:70000", "address \"h:70000\" has an invalid port \"70000\" (not a number from 1 to 65535)"},
        {"h:65536", "address \"h:65536\" has an invalid port \"65536\" (not a number from 1 to 65535)"},
        {"h:0", "address \"h:0\" has an invalid port \"0\" (not a number from 1 to 65535)"},
        {"h:-1", "address \"h:-1\" has an invalid port \"-1\" (not a number from 1 to 65535)"},
        {"h:+5222", "address \"h:+5222\" has an invalid port \"+5222\" (not a number from 1 to 65535)"},
        {"h:xmpp-client", "address \"h:xmpp-client\" has an invalid port \"xmpp-client\" (not a number from 1 to 65535)"},
        {"h:99999999999999999999", "address \"h:99999999999999999999\" has an invalid port \"99999999999999999999\" "
                                   "(not a number from 1 to 65535)"},
        {"h", ""},  // no port: left to the connection, which names it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The second argument is the word the error text opens with, ahead of the quoted address.
        auto r = checkPort(c.address, "address");
        EXPECT_EQ(r ? "" : r.error().text, c.error);
    }
}

struct NoProxyCase {
    std::string address, list;
    bool excluded;
};

// With a proxy URL set, whether NO_PROXY switches it off for the address.
bool excluded(const std::string& address, const std::string& list) {
    // No other FakeEnv may be alive when this is called, as this one would take over the lookup
    // and clear it on return.
    const FakeEnv env({{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", list}});
    // The proxy URL is fixed and usable, so a missing proxy can only come from the list.
    return !proxyFor(address, lookupFake);
}

// An entry matches when it occurs anywhere in the address, port included, after both are put in
// upper case: `5222` excludes `h:5222`, and ` h` is found inside `a h:5222`. That is also why an
// empty entry matches everything. Case is mapped one character to one, so `ß` stays and `STRASSE`
// does not match.
TEST(NoProxy, EntriesAndUnicodeUpperCase) {
    const NoProxyCase cases[] = {
        {"h:5222", "h", true},
        {"h:5222", "H", true},
        {"host.example:5222", "EXAMPLE", true},
        {"h:5222", "5222", true},
        {"h:5269", "5222", false},
        {"h:5222", "x,", true},   // the empty last entry matches everything
        {"h:5222", ",x", true},
        {"h:5222", "x,,y", true},
        {"h:5222", "x, h", false},  // entries are not trimmed
        {"h:5222", " h", false},
        {"a h:5222", " h", true},
        {"x:5222", "a,b,x", true},
        {"\xc3\xbf.example:5222", "\xc5\xb8", true},      // ÿ in the address, Ÿ in the list
        {"\xc5\xb8.example:5222", "\xc3\xbf", true},      // and the other way round
        {"\xce\xb1\xcf\x89:5222", "\xce\x91\xce\xa9", true},  // αω / ΑΩ
        {"stra\xc3\x9f" "e:5222", "STRASSE", false},      // ß has no one-letter upper case
        {"stra\xc3\x9f" "e:5222", "STRA\xc3\x9f" "E", true},
        {"\xc3\xa9t\xc3\xa9:5222", "\xc3\x89T\xc3\x89", true},  // été / ÉTÉ
        {"bad\xff:5222", "BAD\xff", true},                 // invalid bytes compare as they are
        {"bad\xff:5222", "BAD\xfe", false},
        {"cut\xc3:5222", "CUT\xc3", true},                 // a cut-off sequence too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("address \"" + c.address + "\", list \"" + c.list + "\"");
        EXPECT_EQ(excluded(c.address, c.list), c.excluded);
    }
}

// What is left is the text after the scheme, before the path and behind the last `@`:
// `us@er:pa@ss@p:3128` gives `p:3128`. The scheme may be missing, and a missing port is not filled
// in. Unlike in splitHostPort, the brackets of an IPv6 address stay.
TEST(ProxyUrl, HostPartOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://p:3128", "p:3128"},
        {"http://p:3128/", "p:3128"},
        {"https://p:3128/some/path?q=1#f", "p:3128"},
        {"http://user:pass@p:3128", "p:3128"},
        {"http://us@er:pa@ss@p:3128", "p:3128"},
        {"http://p", "p"},
        {"http://[2001:db8::1]:8080", "[2001:db8::1]:8080"},
        {"socks5://p:1080", "p:1080"},
        {"p:3128", "p:3128"},
        {"u:pw@p:3128", "p:3128"},
    };
    for (const auto& [url, host] : cases) {
        const FakeEnv env({{"HTTP_PROXY", url}});
        // With no exclusion list set, the result depends on the URL alone.
        EXPECT_EQ(proxyFor("h:5222", lookupFake), host) << url;
    }
}

// Only the form is judged here: an empty host and a port such as `xmpp-client` both pass, while
// checkPort is what refuses that port.
TEST(SplitHostPort, FormsAndErrors) {
    auto ok = [](const std::string& a, const std::string& h, const std::string& p) {
        auto r = splitHostPort(a);
        // A failed ASSERT leaves only the lambda, so the calls after it still run.
        ASSERT_TRUE(r.has_value()) << a << ": " << r.error().text;
        EXPECT_EQ(r->host, h) << a;
        EXPECT_EQ(r->port, p) << a;
    };
    ok("h:5222", "h", "5222");
    ok(":5222", "", "5222");
    ok("[::1]:5222", "::1", "5222");
    ok("h:xmpp-client", "h", "xmpp-client");
    auto bad = [](const std::string& a, const std::string& text) {
        auto r = splitHostPort(a);
        ASSERT_FALSE(r.has_value()) << a;
        EXPECT_EQ(r.error().text, text);
    };
    // serverAddress passes `h:` and `[::1]` on without a default port, and this is the error they
    // then meet.
    bad("h", "address \"h\" has no port");
    bad("h:", "address \"h:\" has no port");
    bad("[::1]", "address \"[::1]\" has no port");
    bad("", "address \"\" has no port");
    // Without brackets it cannot be told where the host ends, so the split is refused instead of
    // being made at the last colon, as tlsServerName does.
    bad("a:b:5222", "address \"a:b:5222\" has too many colons (an IPv6 address needs brackets)");
}


}  // namespace
}  // namespace nw::transport
