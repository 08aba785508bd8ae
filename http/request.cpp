/*
 * Finds header fields by name and splits a request target into its decoded path and raw query.
 */
#include "http/request.hpp"

#include <boost/beast/core/string.hpp>

#include "http/path.hpp"

namespace http {

// The view points into the request's own fields, so it lasts only while they are unchanged.
std::optional<std::string_view> Request::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (boost::beast::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool splitTarget(Request& r) {
  std::string_view target = r.target;
  if (target == "*") {
    r.path.assign(1, '*');
    return true;
  }
  std::string_view rest;
  if (!target.empty() && target.front() == '/') {
    rest = target;
  } else if (auto scheme = target.find("://");
             scheme != std::string_view::npos && scheme > 0 && target.front() != '/') {
    // Absolute form: the path starts after the authority (and may be empty).
    std::string_view afterScheme = target.substr(scheme + 3);
    std::size_t slash = afterScheme.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view{} : afterScheme.substr(slash);
  } else if (r.method == "CONNECT") {
    rest = {};  // authority form: no path
  } else {
    return false;
  }
  std::string_view rawPath = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    r.rawQuery = std::string(rest.substr(q + 1));
  }
  // Decoded only after the cut at '?', so an encoded %3F stays part of the path.
  auto decoded = percentDecodePath(rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

}  // namespace http
