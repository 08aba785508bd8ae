/*
 * Builds the echo in one pass, keeping the header's own iteration order; nothing is sorted here.
 */
#include "server/echo.hpp"

namespace server {

std::string headerEcho(const form::MimeHeader& header) {
  std::string out = "map[";
  bool firstField = true;
  for (const auto& [name, values] : header) {
    if (!firstField) out.push_back(' ');
    firstField = false;
    out.append(name).append(":[");
    // A flag, since an empty first value adds no text to tell by.
    bool firstValue = true;
    for (const auto& v : values) {
      if (!firstValue) out.push_back(' ');
      firstValue = false;
      out.append(v);
    }
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

}  // namespace server
