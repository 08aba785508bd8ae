// Hexadecimal digits, for the percent-escapes of paths, queries and parameters.
#pragma once

namespace util {

// The value of one hex digit (either case), or -1 when c is not one.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace util
