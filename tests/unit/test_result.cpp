// Result and its propagation: what passes, what is returned, and that a named
// result handed to the macros keeps its value.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <optional>
#include <utility>

#include "util/result.h"

namespace {

using nw::Error;
using nw::Result;

// Tells whether it has been moved from.
struct Probe {
    int id = 0;
    bool movedFrom = false;

    explicit Probe(int i) : id(i) {}
    Probe(const Probe&) = default;
    Probe(Probe&& other) noexcept : id(other.id) { other.movedFrom = true; }
    Probe& operator=(const Probe&) = default;
    Probe& operator=(Probe&& other) noexcept {
        id = other.id;
        other.movedFrom = true;
        return *this;
    }
};

const Error kFailed{"connect to h:1: Connection refused"};
const Error kTimedOut{"no reply within 20s", Error::Kind::TimedOut};

Result<int> number(int n) { return n; }
Result<int> failedNumber(const Error& e) { return e; }
Result<void> done() { return {}; }
Result<void> failedStep(const Error& e) { return e; }

struct Case {
    const char* what;
    Result<int> (*run)(bool& ranOn);  // sets ranOn when it gets past its macros
    std::optional<int> value;  // expected value, or nothing for an error
    Error error = {};          // expected error when there is no value
};

TEST(Result, PropagationPassesValuesAndReturnsErrorsWithTheirKind) {
    const Case cases[] = {
        {"NW_TRY_ASSIGN declares the value",
         [](bool& ranOn) -> Result<int> {
             NW_TRY_ASSIGN(const int n, number(20));
             ranOn = true;
             return n + 1;
         },
         21},
        {"NW_TRY_ASSIGN returns the error unchanged",
         [](bool& ranOn) -> Result<int> {
             NW_TRY_ASSIGN(const int n, failedNumber(kFailed));
             ranOn = true;
             return n;
         },
         std::nullopt, kFailed},
        {"a time-out keeps its kind",
         [](bool& ranOn) -> Result<int> {
             NW_TRY_ASSIGN(const int n, failedNumber(kTimedOut));
             ranOn = true;
             return n;
         },
         std::nullopt, kTimedOut},
        {"behind a prefix, the kind stays",
         [](bool& ranOn) -> Result<int> {
             NW_TRY(nw::prefixed("starttls handshake: ", failedStep(kTimedOut)));
             ranOn = true;
             return 0;
         },
         std::nullopt, Error{"starttls handshake: no reply within 20s", Error::Kind::TimedOut}},
        {"NW_TRY_ASSIGN assigns to a variable declared before",
         [](bool& ranOn) -> Result<int> {
             int n = 0;
             NW_TRY_ASSIGN(n, number(5));
             NW_TRY_ASSIGN(n, number(n * 3));
             ranOn = true;
             return n;
         },
         15},
        {"the second of two fails",
         [](bool& ranOn) -> Result<int> {
             NW_TRY_ASSIGN(const int a, number(1));
             NW_TRY_ASSIGN(const int b, failedNumber(kFailed));
             ranOn = true;
             return a + b;
         },
         std::nullopt, kFailed},
        {"NW_TRY goes on after a Result<void> that succeeded",
         [](bool& ranOn) -> Result<int> {
             NW_TRY(done());
             ranOn = true;
             return 7;
         },
         7},
        {"NW_TRY returns a Result<void>'s error",
         [](bool& ranOn) -> Result<int> {
             NW_TRY(failedStep(kFailed));
             ranOn = true;
             return 7;
         },
         std::nullopt, kFailed},
        {"NW_TRY drops a value",
         [](bool& ranOn) -> Result<int> {
             NW_TRY(number(3));
             ranOn = true;
             return 4;
         },
         4},
        {"NW_TRY returns the error of a result that has a value type",
         [](bool& ranOn) -> Result<int> {
             NW_TRY(failedNumber(kTimedOut));
             ranOn = true;
             return 4;
         },
         std::nullopt, kTimedOut},
        {"NW_TRY is one statement: unbraced if and else",
         [](bool& ranOn) -> Result<int> {
             const bool skip = false;
             if (skip)
                 NW_TRY(done());
             else
                 NW_TRY(failedStep(kFailed));
             ranOn = true;
             return 0;
         },
         std::nullopt, kFailed},
        {"an expression with commas outside parentheses",
         [](bool& ranOn) -> Result<int> {
             NW_TRY_ASSIGN(const auto pair, Result<std::pair<int, int>>{std::pair<int, int>{2, 3}});
             ranOn = true;
             return pair.first * pair.second;
         },
         6},
        {"a value that can only be moved",
         [](bool& ranOn) -> Result<int> {
             NW_TRY_ASSIGN(const std::unique_ptr<int> p, Result<std::unique_ptr<int>>(std::make_unique<int>(9)));
             ranOn = true;
             return *p;
         },
         9},
        {"a void function propagates too",
         [](bool& ranOn) -> Result<int> {
             const Result<void> r = [&]() -> Result<void> {
             NW_TRY_ASSIGN(const int n, failedNumber(kTimedOut));
             ranOn = n > 0;
             return {};
             }();
             return r ? Result<int>(0) : Result<int>(r.error());
         },
         std::nullopt, kTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ranOn = false;
        const Result<int> got = c.run(ranOn);
        ASSERT_EQ(got.has_value(), c.value.has_value()) << got.error().text;
        EXPECT_EQ(ranOn, c.value.has_value());
        if (c.value) {
            EXPECT_EQ(got.value(), *c.value);
        } else {
            EXPECT_EQ(got.error().text, c.error.text);
            EXPECT_EQ(got.error().kind, c.error.kind);
        }
    }
}

// A named result handed to the macros is copied: it still holds its value
// afterwards, and nothing was moved out of it.
TEST(Result, NamedResultKeepsItsValue) {
    Result<Probe> named(Probe(4));
    const auto assign = [&]() -> Result<int> {
        NW_TRY_ASSIGN(const Probe p, named);
        return p.id;
    };
    const auto check = [&]() -> Result<void> {
        NW_TRY(named);
        return {};
    };
    const Result<int> id = assign();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id.value(), 4);
    EXPECT_TRUE(check().has_value());
    ASSERT_TRUE(named.has_value());
    EXPECT_FALSE(named->movedFrom);
    EXPECT_EQ(named->id, 4);

    // Moved on purpose, it is.
    const auto taken = [&]() -> Result<int> {
        NW_TRY_ASSIGN(const Probe p, std::move(named));
        return p.id;
    };
    EXPECT_EQ(taken().value(), 4);
    EXPECT_TRUE(named->movedFrom);
}

TEST(Result, ValueAndErrorOfEachForm) {
    Result<std::string> text(std::string("bob@example.org"));
    EXPECT_TRUE(text.has_value());
    EXPECT_TRUE(static_cast<bool>(text));
    EXPECT_EQ(text.value(), "bob@example.org");
    EXPECT_EQ(text->size(), 15u);
    EXPECT_EQ(std::move(text).value(), "bob@example.org");

    const Result<std::string> failed(kTimedOut);
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(static_cast<bool>(failed));
    EXPECT_EQ(failed.error().text, "no reply within 20s");
    EXPECT_TRUE(failed.error().timedOut());

    const Result<void> fine;
    EXPECT_TRUE(fine.has_value());
    fine.value();
    const Result<void> broken(kFailed);
    EXPECT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text, kFailed.text);
}

// Asking a failed result for its value is a bug: the process ends and says
// which error was ignored.
TEST(ResultDeathTest, ValueOfAnErrorAbortsWithItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Result<int> failed(kFailed);
    EXPECT_DEATH((void)failed.value(), "value\\(\\) of a failed Result: connect to h:1: Connection refused");
    EXPECT_DEATH((void)*failed, "Connection refused");
    const Result<void> broken(Error{"EOF"});
    EXPECT_DEATH(broken.value(), "value\\(\\) of a failed Result: EOF");
}

}  // namespace
