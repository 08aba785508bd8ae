/*
 * Wraps bytes in double quotes, sending those below 0x80 through appendAscii and decoding the rest
 * as UTF-8, to be copied when printable and hex-escaped when not.
 */
#include "form/quote.hpp"

#include <cstdint>

#include "form/printable.hpp"
#include "util/utf8.hpp"

namespace form {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits, highest first and zero-padded: 0x7 with 2 digits shifts by
// 4, then 0, giving 07.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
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
  // Control bytes without a short escape above: 0x1b becomes \x1b.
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
    const util::Rune rune = util::DecodeRune(bytes, i);
    const char32_t r = rune.cp;
    const std::size_t len = rune.size;
    // Escapes and skips just one byte, so decoding resumes at the next and text after a stray byte
    // survives: 0xff then 'a' gives \xffa.
    if (!rune.valid) {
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
      // Above 0xffff four digits would lose the top bits.
      out += "\\U";
      appendHex(out, r, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace form
