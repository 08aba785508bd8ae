// Request paths as the router sees them: decoding the request target's path,
// cleaning it to canonical form, and writing it back out for a redirect.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace http {

// The canonical form of a path: it starts with '/', has no empty, "." or ".."
// steps ("..", at the root, stays at the root), and ends in one '/' exactly
// when the given path did and the result is not "/". The empty path gives "/".
std::string cleanPath(std::string_view path);

// The path percent-encoded for a Location header, with uppercase hex. Letters,
// digits and "-_.~$&+,/:;=@" stay as they are; every other byte is encoded.
std::string escapeLocationPath(std::string_view path);

// The raw path of a request target with every %XX (hex digits of either case)
// replaced by its byte; '+' stays '+'. A '%' not followed by two hex digits is
// an error naming the bad escape.
util::Result<std::string> percentDecodePath(std::string_view rawPath);

}  // namespace http
