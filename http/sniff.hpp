// The content type the server gives a reply whose handler set none, derived from
// the first bytes of the body.
#pragma once

#include <string_view>

namespace http {

// The media type for a body, judged from at most its first 512 bytes. Always
// returns one of a fixed set of static texts; the empty body is
// "text/plain; charset=utf-8", data that fits no signature and is not text is
// "application/octet-stream".
std::string_view sniffContentType(std::string_view body);

}  // namespace http
