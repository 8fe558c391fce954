// Finding the server from the account's domain: which domain, and the order
// in which SRV targets are tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "transport/address.h"
#include "transport/srv.h"

namespace nw::xmpp {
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

std::vector<std::string> hostsOf(const std::vector<SrvTarget>& targets) {
    std::vector<std::string> hosts;
    for (const auto& t : targets) hosts.push_back(t.host);
    return hosts;
}

SrvDraw always(std::uint32_t value) {
    return [value](std::uint32_t bound) { return std::min(value, bound); };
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
        EXPECT_EQ(hostsOf(orderSrvTargets(answer, always(c.draw))), c.order);
        // The order of the answer does not matter.
        auto reversed = answer;
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(hostsOf(orderSrvTargets(reversed, always(c.draw))), c.order);
    }
    EXPECT_TRUE(orderSrvTargets({}, always(0)).empty());
}

TEST(SrvOrder, ChoiceFollowsTheWeights) {
    // A fixed seed: the same numbers at every run.
    std::mt19937_64 gen(20260101);
    const SrvDraw draw = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(gen() % (static_cast<std::uint64_t>(bound) + 1));
    };
    const std::vector<SrvTarget> answer = {
        {"a", 1, 0, 10}, {"b", 1, 0, 30}, {"c", 1, 0, 60}, {"never-first", 1, 0, 0}, {"backup", 1, 5, 1000},
    };
    std::map<std::string, int> first;
    const int rounds = 20000;
    for (int i = 0; i < rounds; ++i) {
        const auto order = orderSrvTargets(answer, draw);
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
}  // namespace nw::xmpp
