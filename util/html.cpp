/*
 * Escapes in a single pass over the input, so the ampersands it writes are not escaped again.
 */
#include "util/html.hpp"

namespace util {

std::string EscapeHtml(std::string_view s, Nul nul) {
  std::string out;
  // Only a lower bound: escapes are longer than the byte they replace, and the string grows as
  // needed.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        if (nul == Nul::Replaced) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace util
