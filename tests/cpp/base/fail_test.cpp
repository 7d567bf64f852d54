/*
 * Tests that tw::at returns an in-range element and throws InternalFailure past the end.
 */
#include <gtest/gtest.h>

#include "base/fail.hpp"

TEST(Fail, CheckedIndexThrowsInternalFailure) {
  std::vector<int> v{1, 2, 3};
  EXPECT_EQ(tw::at(v, 2), 3);
  EXPECT_THROW(tw::at(v, 3), tw::InternalFailure);
  EXPECT_THROW(TW_CHECK(false, "boom"), tw::InternalFailure);
}
