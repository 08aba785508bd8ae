/*
 * Turns template values into text for the print functions, with directives, flags and bad-verb
 * notes in the style of Go's fmt. appendPrintf() parses a format into a Directive and a verb, and
 * appendOne() picks a formatter by the value's kind. The integer, float and string formatters
 * build a complete body first and hand it to pad(), which alone applies the width. Output is
 * appended to `out`, and mistakes in a format are written into the text instead of being returned
 * as errors.
 */
#include "tmpl/format.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace tmpl {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Digits are collected lowest first and written in reverse; 16 places hold a full 64-bit value.
// The do-while gives zero one digit. For 0x41 and width 4, two zeros and then "41" make "0041".
void appendHexDigits(std::uint64_t v, int width, std::string& out) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kLowerHex[v & 15];
    v >>= 4;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// An unset width or precision differs from 0: `%.0d` prints nothing for zero, while `%d` prints
// "0". A width must not be negative when it reaches pad(), which casts it to an unsigned type.
struct Directive {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  std::optional<int> width;
  std::optional<int> prec;
};

void pad(const Directive& sp, std::string_view body, bool numeric, std::string& out) {
  std::size_t w = sp.width ? static_cast<std::size_t>(*sp.width) : 0;
  // Width counts characters, not bytes.
  std::size_t len = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "é" has length
  // 1.
  for (unsigned char c : body) len += (c & 0xc0) != 0x80;
  if (len >= w) {
    out += body;
    return;
  }
  std::size_t fill = w - len;
  // Left alignment wins over zero fill, as zeros at the end would change a number.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    std::size_t signLen = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ');
    out += body.substr(0, signLen);
    // For "+42" and width 8, the length is 3 and the fill 5, which gives "+0000042".
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void appendInteger(const Directive& sp, std::int64_t v, char verb, std::string& out) {
  std::string digits;
  // Negating after the cast to unsigned also works for the smallest int64, whose magnitude, 2^63,
  // does not fit the signed type.
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  int base = verb == 'b'                    ? 2
             : (verb == 'o' || verb == 'O') ? 8
             : (verb == 'x' || verb == 'X') ? 16
                                            : 10;
  const char* hex = verb == 'X' ? kUpperHex : kLowerHex;
  // Digits come from the magnitude and the sign is added later, so -31 with `%x` gives "-1f", not
  // two's complement. The do-while yields "0" for zero.
  do {
    digits.insert(digits.begin(), hex[mag % base]);
    mag /= base;
  } while (mag != 0);
  if (sp.prec) {
    if (*sp.prec == 0 && v == 0) digits.clear();
    // One insert: a precision may be up to a million digits.
    const auto prec = static_cast<std::size_t>(*sp.prec);
    if (digits.size() < prec) digits.insert(0, prec - digits.size(), '0');
  }
  // A view of a literal: a std::string assigned literals here draws false
  // -Wrestrict and -Wmaybe-uninitialized warnings from g++ 12 at -O3.
  std::string_view prefix;
  if (verb == 'O') prefix = "0o";
  if (sp.sharp) {
    if (verb == 'x') prefix = "0x";
    if (verb == 'X') prefix = "0X";
    if (verb == 'b') prefix = "0b";
    // The octal mark is a leading zero, added only if the digits lack one: 8 becomes "010" and 0
    // stays "0".
    if (verb == 'o' && (digits.empty() || digits[0] != '0')) prefix = "0";
  }
  std::string body = v < 0 ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  body += prefix;
  body += digits;
  // An explicit precision turns zero fill off: `%08.3d` of 7 gives five spaces and "007".
  pad(sp, body, !sp.prec, out);
}

void appendFloatSpec(const Directive& sp, double x, char verb, std::string& out) {
  std::string body;
  // Setting bit 0x20 lowers an ASCII letter, so appendFloat() sees just 'e', 'f' or 'g'; an
  // upper-case exponent mark is put back afterwards.
  char lowerVerb = verb == 'v' ? 'g' : static_cast<char>(verb | 0x20);
  // -1 asks for the shortest digits that read back as the same number; `e` and `f` default to six
  // decimals.
  int prec = sp.prec ? *sp.prec : (lowerVerb == 'g' ? -1 : 6);
  appendFloat(x, lowerVerb, prec, body);
  if (verb == 'E' || verb == 'G') {
    for (char& c : body) c = c == 'e' ? 'E' : c;
  }
  if (body[0] != '-') {
    if (sp.plus) {
      body.insert(body.begin(), '+');
    } else if (sp.space) {
      body.insert(body.begin(), ' ');
    }
  }
  pad(sp, body, true, out);
}

void appendStringSpec(const Directive& sp, std::string_view s, char verb, std::string& out) {
  std::string body;
  if (sp.prec) {
    // Precision counts characters.
    std::size_t i = 0;
    for (int n = 0; i < s.size() && n < *sp.prec; ++n) i += util::DecodeRune(s, i).size;
    // Cut before quoting, so the precision limits the source text and not its escapes, and a
    // multi-byte character is not split.
    s = s.substr(0, i);
  }
  if (verb == 'q' || (verb == 'v' && sp.sharp)) {
    appendQuoted(s, body);
  } else if (verb == 'x' || verb == 'X') {
    const char* hex = verb == 'X' ? kUpperHex : kLowerHex;
    for (unsigned char c : s) {
      body += hex[c >> 4];
      body += hex[c & 15];
    }
  } else {
    body = s;
  }
  pad(sp, body, false, out);
}

void appendBadVerb(char verb, const Value* v, std::string& out) {
  out += "%!";
  out += verb;
  out += '(';
  if (v == nullptr) {
    out += "MISSING";
  } else if (v->kind == Value::Kind::Nil) {
    out += "<nil>";
  } else {
    out += typeName(*v);
    out += '=';
    appendValue(*v, out);
  }
  out += ')';
}

// A verb that does not fit the value's kind breaks out of the switch and ends in appendBadVerb(),
// while a matching one returns from its case. A new verb therefore has to return too, or its
// output would be followed by a bad-verb note.
void appendOne(const Directive& sp, char verb, const Value& v, std::string& out) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::Nil:
      if (verb == 'v') {
        pad(sp, "<nil>", false, out);
        return;
      }
      break;
    case K::Bool:
      if (verb == 'v' || verb == 't') {
        pad(sp, v.b ? "true" : "false", false, out);
        return;
      }
      break;
    case K::Int:
    case K::Byte:
      switch (verb) {
        case 'v':
        case 'd':
          appendInteger(sp, v.i, 'd', out);
          return;
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X':
          appendInteger(sp, v.i, verb, out);
          return;
        case 'c': {
          std::string body;
          // The range is checked before the cast: 0x100000041 would otherwise shrink to 0x41 and
          // print as "A".
          util::AppendRune(v.i < 0 || v.i > 0x10ffff ? 0xfffd : static_cast<char32_t>(v.i), body);
          pad(sp, body, false, out);
          return;
        }
        case 'q': {
          std::string body = "'";
          char32_t cp = v.i < 0 || v.i > 0x10ffff ? 0xfffd : static_cast<char32_t>(v.i);
          util::AppendQuotedRune(cp, '\'', body, isPrintable);
          body += '\'';
          pad(sp, body, false, out);
          return;
        }
        case 'U': {
          std::string body = "U+";
          std::string digits;
          std::uint64_t u = static_cast<std::uint64_t>(v.i);
          // At least four digits, then the letters a to f are raised to upper case: 65 gives
          // "U+0041". The cast makes a negative value print as its 16-digit two's complement.
          appendHexDigits(u, 4, digits);
          for (char& c : digits) c = c >= 'a' ? static_cast<char>(c - 32) : c;
          body += digits;
          pad(sp, body, false, out);
          return;
        }
        default:
          break;
      }
      break;
    case K::Float:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          appendFloatSpec(sp, v.f, verb, out);
          return;
        default:
          break;
      }
      break;
    case K::String:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        appendStringSpec(sp, v.s, verb, out);
        return;
      }
      break;
  }
  appendBadVerb(verb, &v, out);
}

}  // namespace

// Handed to the quoting helpers as their test for printable characters. It refuses control
// characters, the soft hyphen, zero-width and directional marks, line and paragraph separators,
// the byte order mark and the private use area from U+E000 to U+F8FF.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad) return false;
  if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e)) return false;
  if ((cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb)) {
    return false;
  }
  return cp < 0xe000 || cp > 0xf8ff;
}

void appendFloat(double x, char verb, int prec, std::string& out) {
  char buf[400];
  std::to_chars_result r{};
  if (prec >= 0) {
    prec = std::min(prec, 300);
    auto fmt = verb == 'e'   ? std::chars_format::scientific
               : verb == 'f' ? std::chars_format::fixed
                             : std::chars_format::general;
    // The general form needs at least one digit.
    r = std::to_chars(buf, buf + sizeof buf, x, fmt, verb == 'g' && prec == 0 ? 1 : prec);
    out.append(buf, r.ptr);
    return;
  }
  if (verb == 'f') {
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  // Shortest digits and their exponent, then laid out as the verb asks.
  r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.find('e') == std::string_view::npos) {  // inf or nan
    out += s == "inf" ? "+Inf" : s == "-inf" ? "-Inf" : "NaN";
    return;
  }
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (neg) out += '-';
  // For 'g', exponents from -4 to 5 are written out in full: 100000 stays "100000", while 1000000
  // becomes "1e+06".
  if (verb == 'e' || exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) (out += '.') += digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  int point = exp + 1;  // digits before the decimal point
  // 0.00015 has digits "15" and exponent -4, so point is -3: "0." is followed by three zeros and
  // then the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 150 has digits "15" and point 3, so one zero is added. Zero itself has digit "0" and point 1
    // and prints as "0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

void appendQuoted(std::string_view s, std::string& out) { util::AppendQuoted(s, out, isPrintable); }

void appendPrint(std::span<const Value> args, std::string& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3". appendPrintln() puts one between all of them.
    if (i > 0 && args[i].kind != Value::Kind::String && args[i - 1].kind != Value::Kind::String) {
      out += ' ';
    }
    appendValue(args[i], out);
  }
}

void appendPrintln(std::span<const Value> args, std::string& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    appendValue(args[i], out);
  }
  out += '\n';
}

void appendPrintf(std::string_view f, std::span<const Value> args, std::string& out) {
  std::size_t next = 0;
  auto starArg = [&](std::optional<int>& into) {
    if (next < args.size() && args[next].kind == Value::Kind::Int && args[next].i >= -1000000 &&
        args[next].i <= 1000000) {
      into = static_cast<int>(args[next].i);
    } else {
      into.reset();
      out += "%!(BADWIDTH)";
    }
    // Moves on even when the argument was unusable or absent, so `next` can pass args.size(); the
    // later tests use >= and < and still hold.
    ++next;
  };
  for (std::size_t i = 0; i < f.size();) {
    auto pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    Directive sp;
    // Flags may come in any order and repeat. A leading '0' is taken here, so `%08d` is the zero
    // flag and width 8.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') {
        sp.minus = true;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = true;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    // Reads a number or a '*' and leaves `into` unset if there is neither.
    auto number = [&](std::optional<int>& into) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        starArg(into);
        return;
      }
      int v = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Capped at each step, so a long run of digits can't overflow the int.
        v = std::min(v * 10 + (f[i] - '0'), 1000000);
        any = true;
        ++i;
      }
      if (any) into = v;
    };
    number(sp.width);
    // A negative width, which only '*' can give, means left alignment: -5 acts as the '-' flag
    // with width 5.
    if (sp.width && *sp.width < 0) {
      sp.minus = true;
      sp.width = -*sp.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      number(sp.prec);
      // A dot with no digits means precision 0, so `%.f` prints no decimals.
      if (!sp.prec) sp.prec = 0;
      if (*sp.prec < 0) sp.prec.reset();
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A whole character is decoded, so a verb outside ASCII is echoed intact and not cut after its
    // first byte.
    util::Rune verbRune = util::DecodeRune(f, i);
    std::string_view verbText = f.substr(i, verbRune.size);
    i += verbRune.size;
    // A percent sign takes no argument, whatever flags or width stand before it.
    if (verbText == "%") {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      ((out += "%!") += verbText) += "(MISSING)";
      continue;
    }
    const Value& v = args[next++];
    // appendOne() takes a single char, so a multi-byte verb, which can't match any case there,
    // gets its bad-verb note here.
    if (verbText.size() != 1) {
      ((out += "%!") += verbText) += '(';
      out += typeName(v);
      out += '=';
      appendValue(v, out);
      out += ')';
      continue;
    }
    appendOne(sp, verbText[0], v, out);
  }
  // Leftover arguments are listed after the text, separated by commas, each with its type, except
  // that nil is just "<nil>".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind == Value::Kind::Nil) {
        out += "<nil>";
        continue;
      }
      out += typeName(args[k]);
      out += '=';
      appendValue(args[k], out);
    }
    out += ')';
  }
}

}  // namespace tmpl
