// The timestamp format of the Date header.
#pragma once

#include <ctime>
#include <string>

namespace http {

// t as "Mon, 21 Dec 2026 07:37:00 GMT": English weekday and month
// abbreviations, a two-digit day, always in GMT, whatever the locale or TZ.
std::string httpDate(std::time_t t);

}  // namespace http
