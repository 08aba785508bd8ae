// Byte classes of the HTTP and MIME grammars, on single bytes of any encoding:
// a byte outside ASCII is never a digit, a blank or a token byte.
#pragma once

#include <string_view>

namespace util {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Space or horizontal tab: the white space inside header lines.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The bytes of a token: letters, digits and !#$%&'*+-.^_`|~.
constexpr bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// s without leading blanks.
constexpr std::string_view TrimLeadingBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// s without leading and trailing blanks; a CR is not a blank and stays.
constexpr std::string_view TrimBlanks(std::string_view s) {
  s = TrimLeadingBlanks(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace util
