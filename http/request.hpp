// The request as the handler sees it: the exact method bytes, the target split
// into path and query, the head's fields, and the body as a byte source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/byte_source.hpp"

namespace http {

struct Request {
  std::string method;    // as sent, case-sensitive ("GET", "get", "POST", ...)
  std::string target;    // the request target as sent
  std::string path;      // percent-decoded path of the target
  std::string rawQuery;  // the query after '?', undecoded; empty when there is none
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<std::pair<std::string, std::string>> fields;  // in arrival order
  // The body as the handler reads it (the connection's is a BodySource); never
  // null while the handler runs.
  util::ByteSource* body = nullptr;

  // The first value of a field, matched without regard to case.
  std::optional<std::string_view> field(std::string_view name) const;
};

// Splits r.target into r.path (percent-decoded) and r.rawQuery. Targets in
// origin form ("/p?q"), absolute form ("http://h/p?q", whose path may be empty),
// authority form (CONNECT only: no path) and "*" are usable; any other target,
// or a bad %-escape in the path, is not (a plain 400).
bool splitTarget(Request& r);

}  // namespace http
