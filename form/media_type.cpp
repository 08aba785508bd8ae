#include "form/media_type.hpp"

#include "form/error_texts.hpp"
#include "util/ascii.hpp"
#include "util/percent.hpp"

namespace form {
namespace {

bool isSeparator(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

// Media types and their parameters also take '{' and '}' in a token.
bool isTokenChar(char c) { return util::IsTokenChar(c) || c == '{' || c == '}'; }

// Length of the white-space character (ASCII or Unicode, UTF-8 encoded) at the
// front of s, or 0 if s does not start with one.
std::size_t spaceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xc2:
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
    case 0xe1:
      return s.size() >= 3 && b(1) == 0x9a && b(2) == 0x80 ? 3 : 0;
    case 0xe2:
      if (s.size() < 3) return 0;
      if (b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf) &&
          b(2) >= 0x80)
        return 3;
      return b(1) == 0x81 && b(2) == 0x9f ? 3 : 0;
    case 0xe3:
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trimLeftSpace(std::string_view s) {
  while (std::size_t n = spaceLength(s)) s.remove_prefix(n);
  return s;
}

// Trailing white space: scan forward so multi-byte spaces are recognised.
std::string_view trimSpace(std::string_view s) {
  s = trimLeftSpace(s);
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = spaceLength(s.substr(i))) {
      i += n;
    } else {
      end = ++i;
    }
  }
  return s.substr(0, end);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits s into its leading token and the rest.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return {s.substr(0, n), s.substr(n)};
}

bool checkType(std::string_view type) {
  auto [main, rest] = consumeToken(type);
  if (main.empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  auto [sub, after] = consumeToken(rest.substr(1));
  return !sub.empty() && after.empty();
}

// A token or a quoted string at the front of s. Returns false when neither is there.
bool consumeValue(std::string_view s, std::string& value, std::string_view& rest) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    auto [tok, after] = consumeToken(s);
    if (tok.empty()) return false;
    value = tok;
    rest = after;
    return true;
  }
  value.clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      rest = s.substr(i + 1);
      return true;
    }
    // Browsers send Windows paths with bare backslashes: only a backslash before
    // a separator character is an escape, any other stays literal.
    if (c == '\\' && i + 1 < s.size() && isSeparator(s[i + 1])) {
      value += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value += c;
  }
  return false;  // no closing quote
}

// "; name=value" at the front of s.
bool consumeParam(std::string_view s, std::string& name, std::string& value,
                  std::string_view& rest) {
  s = trimLeftSpace(s);
  if (s.empty() || s.front() != ';') return false;
  s = trimLeftSpace(s.substr(1));
  auto [tok, after] = consumeToken(s);
  if (tok.empty()) return false;
  name = lowerAscii(tok);
  s = trimLeftSpace(after);
  if (s.empty() || s.front() != '=') return false;
  s = trimLeftSpace(s.substr(1));
  return consumeValue(s, value, rest);
}

bool percentUnescape(std::string_view s, std::string& out) {
  auto decoded = util::PercentDecode(s);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

// charset'language'%-encoded text; only charsets whose bytes we can keep as they are.
bool decodeExtended(std::string_view v, std::string& out) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  const std::string charset = lowerAscii(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return percentUnescape(v.substr(q2 + 1), out);
}

}  // namespace

util::Result<MediaType> parseMediaType(std::string_view value) {
  const auto semi = value.find(';');
  const std::string_view base = value.substr(0, semi);
  MediaType mt;
  mt.type = lowerAscii(trimSpace(base));
  if (!checkType(mt.type)) return util::Fail(kInvalidMediaType);

  // Extended parameters by their base name, kept apart until they are joined.
  std::map<std::string, std::map<std::string, std::string>> extended;
  std::string_view rest = value.substr(base.size());
  while (true) {
    rest = trimLeftSpace(rest);
    if (rest.empty()) break;
    std::string name, val;
    std::string_view after;
    if (!consumeParam(rest, name, val, after)) {
      if (trimSpace(rest) == ";") break;
      return util::Fail(kInvalidMediaParameter);
    }
    auto* target = &mt.params;
    if (const auto star = name.find('*'); star != std::string::npos)
      target = &extended[name.substr(0, star)];
    if (!target->emplace(name, std::move(val)).second) return util::Fail(kDuplicateParameter);
    rest = after;
  }

  for (const auto& [key, pieces] : extended) {
    std::string decoded;
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (decodeExtended(it->second, decoded)) mt.params[key] = decoded;
      continue;
    }
    std::string joined;
    bool any = false;
    for (int n = 0;; ++n) {
      const std::string plain = key + "*" + std::to_string(n);
      if (auto p = pieces.find(plain); p != pieces.end()) {
        any = true;
        joined += p->second;
        continue;
      }
      auto e = pieces.find(plain + "*");
      if (e == pieces.end()) break;
      any = true;
      if (n == 0) {
        if (decodeExtended(e->second, decoded)) joined += decoded;
      } else if (percentUnescape(e->second, decoded)) {
        joined += decoded;
      }
    }
    if (any) mt.params[key] = joined;
  }
  return mt;
}

}  // namespace form
