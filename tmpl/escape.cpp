#include "tmpl/escape.hpp"

#include <array>
#include <cstdint>

#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace tmpl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isAlnum(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

void appendPercent(unsigned char b, std::string& out) {
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

void appendU4(unsigned cp, std::string& out) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

const char* htmlReference(unsigned char ch) {
  switch (ch) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    default:
      return nullptr;
  }
}

}  // namespace

void escapeHtml(std::string_view v, std::string& out) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto ch = static_cast<unsigned char>(v[i]);
    const char* rep = ch == 0 ? "\xEF\xBF\xBD" : htmlReference(ch);
    if (rep == nullptr) continue;
    out.append(v, from, i - from);
    out += rep;
    from = i + 1;
  }
  out.append(v, from);
}

void escapeHtmlUnquoted(std::string_view v, std::string& out) {
  for (std::size_t i = 0; i < v.size();) {
    auto ch = static_cast<unsigned char>(v[i]);
    if (ch >= 0x80) {
      util::Rune r = util::DecodeRune(v, i);
      if (r.valid) {
        out.append(v, i, r.size);
      } else {
        out += "&#xfffd;";
      }
      i += r.size;
      continue;
    }
    ++i;
    if (const char* rep = htmlReference(ch)) {
      out += rep;
      continue;
    }
    switch (ch) {
      case 0:
        out += "&#xfffd;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\v':
        out += "&#11;";
        break;
      case '\f':
        out += "&#12;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case ' ':
        out += "&#32;";
        break;
      case '=':
        out += "&#61;";
        break;
      case '`':
        out += "&#96;";
        break;
      default:
        out += static_cast<char>(ch);
        break;
    }
  }
}

bool hasSafeScheme(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return true;
  // A '/', '?' or '#' before the first ':' means the colon is in the path or later.
  if (v.substr(0, colon).find_first_of("/?#") != std::string_view::npos) return true;
  std::string scheme;
  for (char ch : v.substr(0, colon)) scheme += lower(ch);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void normalizeUrl(std::string_view v, std::string& out) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto ch = static_cast<unsigned char>(v[i]);
    bool keep = isAlnum(ch);
    switch (ch) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        keep = true;
        break;
      case '%':
        keep = i + 2 < v.size() && util::HexValue(v[i + 1]) >= 0 && util::HexValue(v[i + 2]) >= 0;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      appendPercent(ch, out);
    }
  }
}

void escapeUrlQuery(std::string_view v, std::string& out) {
  for (char c : v) {
    auto ch = static_cast<unsigned char>(c);
    if (isAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += c;
    } else {
      appendPercent(ch, out);
    }
  }
}

void escapeJsValue(std::string_view v, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < v.size();) {
    auto ch = static_cast<unsigned char>(v[i]);
    if (ch >= 0x80) {
      util::Rune r = util::DecodeRune(v, i);
      if (!r.valid) {
        out += "\\ufffd";
      } else if (r.cp == 0x2028 || r.cp == 0x2029) {
        appendU4(r.cp, out);
      } else {
        out.append(v, i, r.size);
      }
      i += r.size;
      continue;
    }
    ++i;
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        appendU4(ch, out);
        break;
      default:
        if (ch < 0x20) {
          appendU4(ch, out);
        } else {
          out += static_cast<char>(ch);
        }
        break;
    }
  }
  out += '"';
}

namespace {

// The string-literal escaping; `regexp` adds backslashes before the regexp operators.
void escapeJsLiteral(std::string_view v, std::string& out, bool regexp) {
  for (std::size_t i = 0; i < v.size();) {
    auto ch = static_cast<unsigned char>(v[i]);
    if (ch >= 0x80) {
      util::Rune r = util::DecodeRune(v, i);
      if (r.valid && (r.cp == 0x2028 || r.cp == 0x2029)) {
        appendU4(r.cp, out);
      } else {
        out.append(v, i, r.size);
      }
      i += r.size;
      continue;
    }
    ++i;
    switch (ch) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
      case '\'':
      case '&':
      case '+':
      case '<':
      case '>':
      case '`':
        appendU4(ch, out);
        break;
      case '/':
        out += "\\/";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '$':
      case '(':
      case ')':
      case '*':
      case '-':
      case '.':
      case '?':
      case '[':
      case ']':
      case '^':
      case '{':
      case '|':
      case '}':
        if (regexp) out += '\\';
        out += static_cast<char>(ch);
        break;
      default:
        if (ch < 0x20) {
          appendU4(ch, out);
        } else {
          out += static_cast<char>(ch);
        }
        break;
    }
  }
}

}  // namespace

void escapeJsString(std::string_view v, std::string& out) { escapeJsLiteral(v, out, false); }

void escapeJsRegexp(std::string_view v, std::string& out) {
  if (v.empty()) {
    out += "(?:)";
    return;
  }
  escapeJsLiteral(v, out, true);
}

void filterCssValue(std::string_view v, std::string& out) {
  std::string low;
  for (char c : v) {
    auto ch = static_cast<unsigned char>(c);
    bool ok = isAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '#' || ch == '%' ||
              ch == ' ' || ch == ',' || ch == '!';
    if (!ok) {
      out += kUnsafeMark;
      return;
    }
    low += lower(c);
  }
  // Words that make a value executable or load something in some browsers.
  for (std::string_view bad : {"expression", "javascript", "binding", "url", "behavior"}) {
    if (low.find(bad) != std::string::npos) {
      out += kUnsafeMark;
      return;
    }
  }
  out += v;
}

void escapeCssString(std::string_view v, std::string& out) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto ch = static_cast<unsigned char>(v[i]);
    bool escape = ch < 0x20 || ch == 0x7f;
    switch (ch) {
      case '"':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '+':
      case '/':
      case ':':
      case ';':
      case '<':
      case '>':
      case '\\':
      case '{':
      case '}':
        escape = true;
        break;
      default:
        break;
    }
    if (!escape) {
      out += static_cast<char>(ch);
      continue;
    }
    out += '\\';
    // NUL can't be written in CSS; the replacement character is what a browser makes of it.
    unsigned cp = ch == 0 ? 0xfffd : ch;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (cp >> shift) & 15;
      if (d == 0 && !started && shift > 0) continue;
      started = true;
      out += kHex[d];
    }
    if (i + 1 < v.size() && (util::HexValue(v[i + 1]) >= 0 || v[i + 1] == ' ')) out += ' ';
  }
}

}  // namespace tmpl
