// Name/value pairs of a URL query or an application/x-www-form-urlencoded body.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace form {

// Form values: name -> values in arrival order.
using Values = std::map<std::string, std::vector<std::string>>;

// Decodes one query component: "%XX" (hex, either case) becomes that byte and
// '+' a space. A '%' not followed by two hex digits fails with
// `invalid URL escape "%zz"` (the '%' and up to two following bytes).
util::Result<std::string> unescapeQueryComponent(std::string_view s);

// Appends the "&"-separated pairs of query to values in order. A pair without
// '=' has an empty value; empty pairs are skipped. A pair with a bad escape or
// holding ';' is dropped and parsing goes on; the first such error is returned.
std::optional<util::Error> parseQuery(std::string_view query, Values& values);

}  // namespace form
