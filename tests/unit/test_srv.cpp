// Finding the server from the account's domain: which domain, what an SRV
// answer gives, and the order in which its targets are tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string_view>
#include <string>
#include <vector>

#include "transport/address.h"
#include "transport/srv.h"

namespace nw::transport {

namespace {

TEST(AccountDomain, OnlyForABlankServerSetting) {
    struct Case {
        std::string server, username, domain;
    };
    const Case cases[] = {
        {"", "alice@example.org", "example.org"},
        {" \t", "alice@example.org", "example.org"},
        {"", "alice@example.org/laptop", "example.org"},
        {"", "a@b@c/d/e", "b@c"},
        {"", "alice", ""},
        {"", "alice@", ""},
        {"", "alice@/res", ""},
        {"", "", ""},
        {"xmpp.example.org", "alice@example.org", ""},
        {"xmpp.example.org:5222", "alice@example.org", ""},
        {" x ", "alice@example.org", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("server \"" + c.server + "\", user \"" + c.username + "\"");
        EXPECT_EQ(accountDomain(c.server, c.username), c.domain);
    }
}

// ---------------------------------------------------------------- the answer

// One record of an answer: its type, and for SRV its fields and the labels
// of its target, any bytes, as DNS allows them.
struct Record {
    std::uint16_t type;
    std::vector<std::string> target;
    std::uint16_t port = 5222, priority = 0, weight = 0;
};
constexpr std::uint16_t kSrv = 33, kCname = 5;

void put16(std::string& m, std::uint16_t v) {
    m.push_back(static_cast<char>(v >> 8));
    m.push_back(static_cast<char>(v & 0xff));
}

void putName(std::string& m, const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
        m.push_back(static_cast<char>(l.size()));
        m += l;
    }
    m.push_back('\0');
}

// The answer message of a server to the query for the SRV records of
// _xmpp-client._tcp.example.org, the records' owner a pointer to the question.
std::string answerMessage(const std::vector<Record>& records) {
    std::string m;
    for (std::uint16_t v : {0x1234, 0x8580, 1, static_cast<int>(records.size()), 0, 0})
        put16(m, static_cast<std::uint16_t>(v));
    putName(m, {"_xmpp-client", "_tcp", "example", "org"});
    put16(m, kSrv);
    put16(m, 1);
    for (const auto& r : records) {
        std::string data;
        if (r.type == kSrv)
            for (std::uint16_t v : {r.priority, r.weight, r.port}) put16(data, v);
        putName(data, r.target);
        put16(m, 0xc00c);
        put16(m, r.type);
        put16(m, 1);
        m.append(4, '\0');  // TTL
        put16(m, static_cast<std::uint16_t>(data.size()));
        m += data;
    }
    return m;
}

SrvAnswer parsed(const std::string& message) {
    return parseSrvAnswer(reinterpret_cast<const unsigned char*>(message.data()), static_cast<int>(message.size()));
}

TEST(SrvAnswerTargets, OnlyHostNamesAreKept) {
    const Record good{kSrv, {"good", "example", "org"}, 5222, 1, 0};
    const std::string l63(63, 'a'), l61(61, 'b');
    struct Case {
        std::vector<std::string> labels;
        std::string shown;  // the name as the answer gives it
        bool kept;
    };
    const Case cases[] = {
        {{"xmpp", "example", "org"}, "xmpp.example.org", true},
        {{"XMPP-1", "Example", "ORG"}, "XMPP-1.Example.ORG", true},
        {{"1a2b", "123"}, "1a2b.123", true},
        {{"x"}, "x", true},
        {{"xn--bcher-kva", "example"}, "xn--bcher-kva.example", true},
        {{l63, "org"}, l63 + ".org", true},
        {{l63, l63, l63, l61}, l63 + "." + l63 + "." + l63 + "." + l61, true},  // 253 bytes, the most
        {{"[x]:0"}, "[x]:0", false},
        {{"a:b", "example"}, "a:b.example", false},
        {{"a b", "example"}, "a\\032b.example", false},
        {{"tab\t", "example"}, "tab\\009.example", false},
        {{"a.b", "example"}, "a\\.b.example", false},
        {{"-x", "example"}, "-x.example", false},
        {{"x-", "example"}, "x-.example", false},
        {{"-"}, "-", false},
        {{"under_score", "example"}, "under_score.example", false},
        {{"caf\xc3\xa9", "example"}, "caf\\195\\169.example", false},
        {{"a", "b\\", "c"}, "a.b\\\\.c", false},
        {{"x*", "example"}, "x*.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // The target in question first, a good one behind it.
        const SrvAnswer a = parsed(answerMessage({{kSrv, c.labels, 5223, 0, 0}, good}));
        ASSERT_EQ(a.kind, SrvAnswer::Kind::Targets) << a.failure;
        std::vector<std::string> hosts;
        for (const auto& t : a.targets) hosts.push_back(t.host);
        const std::vector<std::string> kept =
            c.kept ? std::vector<std::string>{c.shown, "good.example.org"} : std::vector<std::string>{"good.example.org"};
        EXPECT_EQ(hosts, kept);
        const std::vector<std::string> dropped = c.kept ? std::vector<std::string>{} : std::vector{c.shown};
        EXPECT_EQ(a.dropped, dropped);
    }
}

TEST(SrvAnswerTargets, WhatAnAnswerAmountsTo) {
    const Record good{kSrv, {"xmpp", "example", "org"}, 5222};
    const Record bad{kSrv, {"[x]"}, 5222};
    const Record root{kSrv, {}, 0};
    struct Case {
        const char* what;
        std::vector<Record> records;
        SrvAnswer::Kind kind;
        std::size_t targets, dropped;
    };
    const Case cases[] = {
        {"no record", {}, SrvAnswer::Kind::NoRecord, 0, 0},
        {"an alias, then the target", {{kCname, {"alias", "example", "org"}}, good}, SrvAnswer::Kind::Targets, 1, 0},
        {"dropped targets only", {bad, bad}, SrvAnswer::Kind::NoRecord, 0, 2},
        {"port 0 only", {{kSrv, {"xmpp", "example", "org"}, 0}}, SrvAnswer::Kind::NoRecord, 0, 0},
        {"a dropped target of port 0", {{kSrv, {"[x]"}, 0}}, SrvAnswer::Kind::NoRecord, 0, 1},
        {"the root and a dropped target", {root, bad}, SrvAnswer::Kind::NotOffered, 0, 1},
        {"a dropped target, then a good one", {bad, good}, SrvAnswer::Kind::Targets, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SrvAnswer a = parsed(answerMessage(c.records));
        EXPECT_EQ(a.kind, c.kind) << a.failure;
        EXPECT_EQ(a.targets.size(), c.targets);
        EXPECT_EQ(a.dropped.size(), c.dropped);
    }
    // A record cut short fails the whole answer, its dropped targets too.
    const std::string whole = answerMessage({bad, good});
    const SrvAnswer cut = parsed(whole.substr(0, whole.size() - 3));
    EXPECT_EQ(cut.kind, SrvAnswer::Kind::Failed);
    EXPECT_EQ(cut.failure, "malformed DNS answer");
    EXPECT_TRUE(cut.dropped.empty());
}

// ---------------------------------------------------------------- the order

std::vector<std::string> hostsOf(const std::vector<SrvTarget>& targets) {
    std::vector<std::string> hosts;
    for (const auto& t : targets) hosts.push_back(t.host);
    return hosts;
}

SrvDraw always(std::uint32_t value) {
    return [value](std::uint32_t bound) -> Result<std::uint32_t> { return std::min(value, bound); };
}

// The order, when every draw succeeds.
std::vector<SrvTarget> ordered(std::vector<SrvTarget> targets, const SrvDraw& draw) {
    auto order = orderSrvTargets(std::move(targets), draw);
    EXPECT_TRUE(order.has_value()) << order.error().text;
    return order ? *order : std::vector<SrvTarget>{};
}

TEST(SrvOrder, PriorityFirstThenWeightedChoice) {
    // host, port, priority, weight
    const std::vector<SrvTarget> answer = {
        {"late", 5222, 20, 5}, {"zero", 5222, 10, 0}, {"light", 5222, 10, 10}, {"heavy", 5222, 10, 30},
        {"first", 5223, 1, 0},
    };
    struct Case {
        const char* name;
        std::uint32_t draw;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        // The lowest draw takes the first of the running sums: a weight of 0 first.
        {"lowest draws", 0, {"first", "zero", "light", "heavy", "late"}},
        // The highest takes the last target with a weight; weight 0 comes last.
        {"highest draws", 0xffffffffu, {"first", "heavy", "light", "zero", "late"}},
        // 11 of 40: past zero (0) and light (10), so heavy (40); then 11 of 10 is light.
        {"middle draw", 11, {"first", "heavy", "light", "zero", "late"}},
        {"draw within the light one", 10, {"first", "light", "heavy", "zero", "late"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostsOf(ordered(answer, always(c.draw))), c.order);
        // The order of the answer does not matter.
        auto reversed = answer;
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(hostsOf(ordered(reversed, always(c.draw))), c.order);
    }
    EXPECT_TRUE(ordered({}, always(0)).empty());
}

// A draw that fails is the order's failure; a choice of one draws nothing.
TEST(SrvOrder, AFailedDrawFailsTheOrder) {
    int draws = 0;
    const SrvDraw failing = [&](std::uint32_t) -> Result<std::uint32_t> {
        ++draws;
        return makeError("Failed to read random bytes: getrandom: Function not implemented");
    };
    const std::vector<SrvTarget> one = {{"only", 5222, 0, 5}, {"backup", 5222, 1, 5}};
    EXPECT_EQ(hostsOf(ordered(one, failing)), (std::vector<std::string>{"only", "backup"}));
    EXPECT_EQ(draws, 0);
    const auto two = orderSrvTargets({{"a", 5222, 0, 5}, {"b", 5222, 0, 5}}, failing);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().text, "Failed to read random bytes: getrandom: Function not implemented");
}

TEST(SrvOrder, ChoiceFollowsTheWeights) {
    // A fixed seed: the same numbers at every run.
    std::mt19937_64 gen(20260101);
    const SrvDraw draw = [&](std::uint32_t bound) -> Result<std::uint32_t> {
        return static_cast<std::uint32_t>(gen() % (static_cast<std::uint64_t>(bound) + 1));
    };
    const std::vector<SrvTarget> answer = {
        {"a", 1, 0, 10}, {"b", 1, 0, 30}, {"c", 1, 0, 60}, {"never-first", 1, 0, 0}, {"backup", 1, 5, 1000},
    };
    std::map<std::string, int> first;
    const int rounds = 20000;
    for (int i = 0; i < rounds; ++i) {
        const auto order = ordered(answer, draw);
        ASSERT_EQ(order.size(), answer.size());
        EXPECT_EQ(order.back().host, "backup");
        ++first[order.front().host];
    }
    // Shares of 10, 30 and 60 in 100 (and one in 101 for weight 0), within 2 points.
    EXPECT_NEAR(first["a"] * 100.0 / rounds, 10, 2);
    EXPECT_NEAR(first["b"] * 100.0 / rounds, 30, 2);
    EXPECT_NEAR(first["c"] * 100.0 / rounds, 60, 2);
    EXPECT_LT(first["never-first"] * 100.0 / rounds, 2);
}

}  // namespace
}  // namespace nw::transport
