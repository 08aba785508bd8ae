// Percent-decoding, for request paths, query values and extended parameter values.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace util {

// What a '+' stands for: itself (paths, parameters) or a space (query values).
enum class Plus { Kept, Space };

// s with every %XX (two hex digits of either case) replaced by its byte. A '%'
// not followed by two hex digits fails with its index in s, so that the caller
// can name the bad escape in its own words.
std::expected<std::string, std::size_t> PercentDecode(std::string_view s, Plus plus = Plus::Kept);

}  // namespace util
