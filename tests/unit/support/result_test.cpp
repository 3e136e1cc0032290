/*
 * A Result is built from a plain value or an Err; ok() tells which.
 */
#include <gtest/gtest.h>
#include "support/result.hpp"
TEST(Result, CarriesValueOrError) {
  vx::Result<int> a = 3;
  vx::Result<int> b = vx::Err{"boom"};
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(*a, 3);
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "boom");
}
