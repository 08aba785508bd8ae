#include "tmpl/escape.hpp"

#include <array>
#include <cstdint>

#include "tmpl/format.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace tmpl {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

void appendPercent(unsigned char b, const char* hex, std::string& out) {
  out += '%';
  out += hex[b >> 4];
  out += hex[b & 15];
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
      appendPercent(ch, kHex, out);
    }
  }
}

namespace {

// A query component: everything but letters, digits and -_.~ becomes %xx in
// the digits of `hex`; a form's encoding writes a space as '+'.
void escapeQuery(std::string_view v, const char* hex, bool spaceAsPlus, std::string& out) {
  for (char c : v) {
    auto ch = static_cast<unsigned char>(c);
    if (isAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += c;
    } else if (ch == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      appendPercent(ch, hex, out);
    }
  }
}

void appendU4(unsigned cp, const char* hex, std::string& out) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
}

constexpr char kKept = 0;
constexpr char kCoded = 1;  // written as \uXXXX

constexpr char letterOf(char ch) {
  switch (ch) {
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    default:  // '\r'
      return 'r';
  }
}

// What a JS escaper writes for each ASCII byte: kKept, kCoded, or the character
// it writes after a backslash. Controls are coded unless `lettered` names them
// (of TAB LF FF CR, written as \t \n \f \r); `backslashed` bytes are written as
// a backslash and themselves.
constexpr std::array<char, 128> asciiRules(std::string_view backslashed, std::string_view lettered,
                                           std::string_view coded) {
  std::array<char, 128> rules{};
  for (std::size_t ch = 0; ch < 0x20; ++ch) rules[ch] = kCoded;
  for (char ch : coded) rules[static_cast<unsigned char>(ch)] = kCoded;
  for (char ch : lettered) rules[static_cast<unsigned char>(ch)] = letterOf(ch);
  for (char ch : backslashed) rules[static_cast<unsigned char>(ch)] = ch;
  return rules;
}

// What sets the JS escapers apart.
struct JsRules {
  const char* hex;              // the digits of \uXXXX
  std::array<char, 128> ascii;  // from asciiRules
  bool (*codedRune)(char32_t);  // above ASCII: the code points written as \uXXXX
  bool keepsInvalid;            // invalid UTF-8 kept as it is, else \uFFFD
};

// The line and paragraph separators end a line inside a JS literal.
bool endsLine(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }

// The `js` function hides what %q would escape.
bool isUnprintable(char32_t cp) { return !isPrintable(cp); }

// The regexp rules are the string rules with the regexp operators backslashed.
constexpr JsRules kJsValue{kHex, asciiRules("\"\\", "\n\r\t", "<>&"), endsLine, false};
constexpr JsRules kJsString{kHex, asciiRules("/\\", "\t\n\f\r", "\"'&+<>`"), endsLine, true};
constexpr JsRules kJsRegexp{kHex, asciiRules("/\\$()*-.?[]^{|}", "\t\n\f\r", "\"'&+<>`"), endsLine,
                            true};
constexpr JsRules kJsBuiltin{kUpperHex, asciiRules("\\'\"", "", "<>&="), isUnprintable, false};

// A template on the rules, so that each escaper's loop is compiled with its table.
template <const JsRules& rules>
void escapeJs(std::string_view v, std::string& out) {
  for (std::size_t i = 0; i < v.size();) {
    auto ch = static_cast<unsigned char>(v[i]);
    if (ch >= 0x80) {
      util::Rune r = util::DecodeRune(v, i);
      if (r.valid ? rules.codedRune(r.cp) : !rules.keepsInvalid) {
        appendU4(r.cp, rules.hex, out);
      } else {
        out.append(v, i, r.size);
      }
      i += r.size;
      continue;
    }
    ++i;
    switch (char rule = rules.ascii[ch]) {
      case kKept:
        out += static_cast<char>(ch);
        break;
      case kCoded:
        appendU4(ch, rules.hex, out);
        break;
      default:
        out += '\\';
        out += rule;
        break;
    }
  }
}

}  // namespace

void escapeUrlQuery(std::string_view v, std::string& out) { escapeQuery(v, kHex, false, out); }

void escapeUrlQueryBuiltin(std::string_view v, std::string& out) {
  escapeQuery(v, kUpperHex, true, out);
}

void escapeJsValue(std::string_view v, std::string& out) {
  out += '"';
  escapeJs<kJsValue>(v, out);
  out += '"';
}

void escapeJsString(std::string_view v, std::string& out) { escapeJs<kJsString>(v, out); }

void escapeJsRegexp(std::string_view v, std::string& out) {
  if (v.empty()) {
    out += "(?:)";
    return;
  }
  escapeJs<kJsRegexp>(v, out);
}

void escapeJsBuiltin(std::string_view v, std::string& out) { escapeJs<kJsBuiltin>(v, out); }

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
