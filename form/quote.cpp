#include "form/quote.hpp"

#include <cstdint>

#include "form/printable.hpp"

namespace form {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

// Decodes one UTF-8 sequence at the front of s. Returns its length and sets r,
// or returns 0 for an invalid sequence (overlong, surrogate, beyond U+10FFFF, cut short).
std::size_t decodeRune(std::string_view s, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, r = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, r = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return len;
}

void appendAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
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
  if (c < 0x20 || c == 0x7f) {
    out += "\\x";
    appendHex(out, c, 2);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string quoteText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      appendAscii(out, c);
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t len = decodeRune(bytes.substr(i), r);
    if (len == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
      continue;
    }
    if (isPrintableRune(r)) {
      out.append(bytes.substr(i, len));
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace form
