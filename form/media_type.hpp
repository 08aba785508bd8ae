// Media type values such as a Content-Type ("multipart/form-data; boundary=x")
// or a Content-Disposition ("form-data; name=a; filename*=UTF-8''%e2%82%ac").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace form {

struct MediaType {
  std::string type;                           // lower case, e.g. "multipart/form-data"
  std::map<std::string, std::string> params;  // lower-case names -> decoded values
};

// Parses "type[/subtype] *(; name=value)". Values are tokens or quoted strings
// (backslash escapes removed). Extended parameters are decoded: "name*" with a
// utf-8 or us-ascii charset and %-escapes, and "name*0", "name*1"... continuations
// joined. A trailing ';' is accepted. Fails on a missing type or subtype, content
// after the subtype, a malformed or duplicate parameter.
util::Result<MediaType> parseMediaType(std::string_view value);

}  // namespace form
