/*
 * Pins the text formatDuration gives at each change of unit, for negative spans and at both ends
 * of the 64-bit range, then for a doubling series of waits.
 */
#include "http/duration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

namespace http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Spelled as bytes, so the expected text does not depend on the compiler's character set.
constexpr const char* kMicro = "\xC2\xB5";  // U+00B5 in UTF-8

TEST(FormatDuration, Texts) {
  // Values sit on both sides of a unit change, such as 999ns and 1us. The minimum's magnitude is
  // one more than the maximum's, so its text ends in 808 instead of 807; negating it as a signed
  // count would overflow.
  const struct {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, std::string("1") + kMicro + "s"},
      {100us, std::string("100") + kMicro + "s"},
      {1500ns, std::string("1.5") + kMicro + "s"},
      {999999ns, std::string("999.999") + kMicro + "s"},
      {5ms, "5ms"},
      {10ms, "10ms"},
      {640ms, "640ms"},
      {1500us, "1.5ms"},
      {1000001ns, "1.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {2h + 3s, "2h0m3s"},
      {25h + 1min + 1s + 250ms, "25h1m1.25s"},
      {-5ms, "-5ms"},
      {-1ns, "-1ns"},
      {-(90s + 500ms), "-1m30.5s"},
      {nanoseconds(std::numeric_limits<nanoseconds::rep>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<nanoseconds::rep>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

// The waits of the accept retry: 5ms doubling up to 1s.
TEST(FormatDuration, AcceptRetryWaits) {
  const char* want[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  nanoseconds wait = 5ms;
  for (const char* w : want) {
    SCOPED_TRACE(w);
    EXPECT_EQ(formatDuration(wait), w);
    // After 640ms the doubled 1280ms is capped, which gives the final "1s".
    wait = std::min<nanoseconds>(wait * 2, 1s);
  }
}

}  // namespace
}  // namespace http
