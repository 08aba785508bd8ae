/*
 * Pins formToken to known digests of decimal second counts, then checks that the token changes
 * with the second and keeps its 32-digit hex form.
 */
#include "server/token.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(FormToken, DigestOfDecimalSeconds) {
  struct Case {
    std::time_t now;
    const char* want;
  } cases[] = {
      {0, "cfcd208495d565ef66e7dff9f98764da"},
      {1798184220, "7da0a6874ca712c664f975e25dbed44c"},
      {-1, "6bb61e3b7bce0931da574d19d1d82c88"},  // before 1970: a leading '-'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(formToken(c.now), c.want);
  }
}

TEST(FormToken, ChangesOncePerSecond) {
  // Fixed times replace the clock, so no second can tick over between the two calls.
  EXPECT_EQ(formToken(1798184220), formToken(1798184220));
  EXPECT_NE(formToken(1798184220), formToken(1798184221));
  std::string t = formToken(1798184221);
  ASSERT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace server
