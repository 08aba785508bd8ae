// The text of a time span, as the accept-retry log line shows its wait.
#pragma once

#include <chrono>
#include <string>

namespace http {

// d as a unit-suffixed number: "0s" for zero; under a second the largest of
// "ns", "µs" (U+00B5) and "ms" that leaves a non-zero integer part, as in "5ms"
// or "1.5µs"; from a second on "[Nh][Nm]S[.F]s", as in "1.5s", "1m30s",
// "2h0m3s". Fractions carry no trailing zeros; a negative d starts with '-'.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace http
