#include "http/duration.hpp"

#include <cstdint>

namespace http {
namespace {

// "." and the digits of frac, which is below 10^width, padded to width digits,
// trailing zeros dropped; nothing when frac is 0.
std::string fraction(std::uint64_t frac, int width) {
  if (frac == 0) return {};
  std::string digits(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  if (count == 0) return "0s";

  // The magnitude as unsigned, so the most negative count does not overflow.
  std::uint64_t ns =
      count < 0 ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string out = count < 0 ? "-" : "";

  constexpr std::uint64_t kMicro = 1'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;

  if (ns < kMicro) return out + std::to_string(ns) + "ns";
  if (ns < kMilli) return out + std::to_string(ns / kMicro) + fraction(ns % kMicro, 3) + "\u00B5s";
  if (ns < kSecond) return out + std::to_string(ns / kMilli) + fraction(ns % kMilli, 6) + "ms";

  std::uint64_t seconds = ns / kSecond;
  std::uint64_t hours = seconds / 3600;
  std::uint64_t minutes = seconds / 60 % 60;
  if (hours != 0) out += std::to_string(hours) + "h";
  if (hours != 0 || minutes != 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds % 60) + fraction(ns % kSecond, 9) + "s";
  return out;
}

}  // namespace http
