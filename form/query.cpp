#include "form/query.hpp"

#include "util/hex.hpp"

namespace form {
util::Result<std::string> unescapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      const int hi = i + 1 < s.size() ? util::HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? util::HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return util::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

std::optional<util::Error> parseQuery(std::string_view query, Values& values) {
  std::optional<util::Error> first;
  auto note = [&first](util::Error e) {
    if (!first) first = std::move(e);
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(util::Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = unescapeQueryComponent(pair.substr(0, eq));
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = unescapeQueryComponent(eq == std::string_view::npos ? std::string_view{}
                                                                     : pair.substr(eq + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    values[*key].push_back(std::move(*value));
  }
  return first;
}

}  // namespace form
