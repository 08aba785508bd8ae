/*
 * Checks httpDate against one table of known instants, first in the process's own time zone and
 * then under several TZ settings, which must not change a byte.
 */
#include "http/date.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace http {
namespace {

// Covers both sides of the epoch and of a century's turn, a leap day, and 2147483648, one past the
// signed 32-bit maximum.
const struct {
  std::time_t t;
  const char* want;
} kDates[] = {
    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {1797838620, "Mon, 21 Dec 2026 07:37:00 GMT"},
    {1772355907, "Sun, 01 Mar 2026 09:05:07 GMT"}, {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
    {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},  {946684800, "Sat, 01 Jan 2000 00:00:00 GMT"},
    {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"}, {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
};

TEST(HttpDate, Format) {
  for (const auto& c : kDates) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(httpDate(c.t), c.want);
  }
}

// Sets TZ for the life of the object, then puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, so the destructor unsets it rather than leaving an empty value.
  std::optional<std::string> old_;
};

TEST(HttpDate, IgnoresLocalTimeZone) {
  for (const char* tz : {"Asia/Kolkata", "America/New_York", "UTC-14"}) {
    SCOPED_TRACE(tz);
    ScopedTimeZone zone(tz);
    for (const auto& c : kDates) EXPECT_EQ(httpDate(c.t), c.want);
  }
}

}  // namespace
}  // namespace http
