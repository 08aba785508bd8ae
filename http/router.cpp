#include "http/router.hpp"

#include "http/path.hpp"
#include "util/html.hpp"

namespace http {

Router::Decision Router::decide(std::string_view method, std::string_view path,
                                std::string_view rawQuery) const {
  // CONNECT targets are authorities, not paths: they are matched as they are.
  if (method != "CONNECT") {
    std::string cleaned = cleanPath(path);
    if (cleaned != path) {
      std::string location = escapeLocationPath(cleaned);
      if (!rawQuery.empty()) location.append("?").append(rawQuery);
      return {Decision::Kind::Redirect, nullptr, std::move(location)};
    }
  }
  auto it = routes_.find(path);
  if (it == routes_.end()) return {Decision::Kind::NotFound, nullptr, {}};
  return {Decision::Kind::Handle, &it->second, {}};
}

void writeNotFound(ResponseWriter& w) {
  w.disableSniffing();
  w.setStatus(404);
  w.fields()["Content-Type"] = "text/plain; charset=utf-8";
  w.fields()["X-Content-Type-Options"] = "nosniff";
  w.write("404 page not found\n");
}

void writeRedirect(ResponseWriter& w, std::string_view method, std::string_view location) {
  w.disableSniffing();
  w.setStatus(301);
  w.fields()["Location"] = std::string(location);
  if (method == "GET" || method == "HEAD") {
    w.fields()["Content-Type"] = "text/html; charset=utf-8";
  }
  // A body only for GET; a HEAD reply carries the type but no length.
  if (method == "GET") {
    std::string body = "<a href=\"" + util::EscapeHtml(location) + "\">Moved Permanently</a>.\n\n";
    w.write(body);
  }
}

}  // namespace http
