/*
 * Builds quoted text by appending to the caller's string. AppendQuoted walks the input by decoded
 * sequence and passes valid code points to AppendQuotedRune, while invalid bytes bypass the
 * filter. Both share appendHex for numeric escapes.
 */
#include "util/quote.hpp"

#include <cstdint>

#include "util/utf8.hpp"

namespace util {
namespace {

// Writes exactly `digits` digits, highest first and zero-padded: 0xa0 with 4 digits uses shifts
// 12, 8, 4, 0 and gives 00a0.
void appendHex(std::uint32_t v, int digits, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

}  // namespace

void AppendQuotedRune(char32_t cp, char quote, std::string& out, RuneFilter shown) {
  // Comes before the filter, which could otherwise accept the delimiter and let it end the literal
  // early.
  if (cp == static_cast<char32_t>(quote) || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (shown(cp)) {
    AppendRune(cp, out);
    return;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x80) {
    out += "\\x";
    appendHex(cp, 2, out);
  } else if (cp < 0x10000) {
    out += "\\u";
    appendHex(cp, 4, out);
  } else {
    out += "\\U";
    appendHex(cp, 8, out);
  }
}

void AppendQuoted(std::string_view bytes, std::string& out, RuneFilter shown) {
  out += '"';
  for (std::size_t i = 0; i < bytes.size();) {
    const Rune r = DecodeRune(bytes, i);
    if (r.valid) {
      AppendQuotedRune(r.cp, '"', out, shown);
    } else {
      // Reads the input byte itself, since r.cp is just U+FFFD here.
      out += "\\x";
      appendHex(static_cast<unsigned char>(bytes[i]), 2, out);
    }
    // The size is at least 1, so the loop always advances.
    i += r.size;
  }
  out += '"';
}

std::string Quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  AppendQuoted(bytes, out);
  return out;
}

}  // namespace util
