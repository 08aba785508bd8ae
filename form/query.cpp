/*
 * Splits a query at '&' and each pair at its first '=' before decoding either side, so an escaped
 * '&' or '=' stays inside its name or value.
 */
#include "form/query.hpp"

#include "form/error_texts.hpp"
#include "util/percent.hpp"

namespace form {
util::Result<std::string> unescapeQueryComponent(std::string_view s) {
  auto decoded = util::PercentDecode(s, util::Plus::Space);
  if (!decoded) {
    // The decode error is an offset into s; substr stops at the end, so "%4" quotes just two
    // bytes.
    return util::Fail(std::string(kInvalidEscape) + '"' +
                      std::string(s.substr(decoded.error(), 3)) + '"');
  }
  return std::move(*decoded);
}

std::optional<util::Error> parseQuery(std::string_view query, Values& values) {
  std::optional<util::Error> first;
  auto note = [&first](util::Error e) {
    if (!first) first = std::move(e);
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last pair has no '&': npos + 1 would wrap to 0 and parse the same text forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(util::Error(kSemicolonInQuery));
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
    // Reached only once both sides decoded, so a dropped pair leaves no entry for its name.
    values[*key].push_back(std::move(*value));
  }
  return first;
}

}  // namespace form
