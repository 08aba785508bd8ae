/*
 * Decodes in a single left-to-right pass, so a byte produced by an escape is not examined again:
 * %2541 gives %41.
 */
#include "util/percent.hpp"

#include "util/hex.hpp"

namespace util {

std::expected<std::string, std::size_t> PercentDecode(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus == Plus::Space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // An escape cut short counts as a bad digit; otherwise %2F gives 2 * 16 + 15 = 47, the
      // slash.
      const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(i);
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace util
