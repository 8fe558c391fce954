#include <gtest/gtest.h>

#include "util/result.h"

TEST(Result, CarriesValueOrPrefixedError) {
    nw::Result<int> ok(3);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 3);
    nw::Result<int> bad(nw::prefixed("unmarshal <features>: ", nw::makeError("EOF")));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.errorText(), "unmarshal <features>: EOF");
}
