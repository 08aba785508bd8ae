/*
 * Turns a time_t into the fixed-width GMT timestamp of HTTP headers, splitting it into a day and a
 * time of day and printing both through English name tables.
 */
#include "http/date.hpp"

#include <chrono>
#include <cstdio>

namespace http {

std::string httpDate(std::time_t t) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

  // Civil calendar arithmetic rather than gmtime: no locale, no time zone, no
  // failure for any representable t.
  using namespace std::chrono;
  sys_seconds at{seconds{t}};
  // floor rounds towards the past, so t = -1 falls on 31 Dec 1969 with 23:59:59 left over;
  // truncation would give 1 Jan 1970 and a negative clock.
  sys_days day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss<seconds> clock{at - day};

  char buf[64];
  // c_encoding() counts from Sunday as 0, months from 1, hence the -1.
  int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT",
                        kWeekdays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                        kMonths[static_cast<unsigned>(ymd.month()) - 1],
                        static_cast<int>(ymd.year()), static_cast<long long>(clock.hours().count()),
                        static_cast<long long>(clock.minutes().count()),
                        static_cast<long long>(clock.seconds().count()));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace http
