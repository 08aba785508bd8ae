// The upload form page: the template file rendered with a fresh form token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/response_writer.hpp"
#include "server/services.hpp"
#include "util/error.hpp"

namespace server {

inline constexpr std::string_view kTemplateFile = "upload.gtpl";

// The body of the reply when the template can't be read or parsed.
inline constexpr std::string_view kPageUnavailable = "500 upload page unavailable\n";

// Reads the whole regular file at `path` (relative to the working directory).
// Errors read "open <path>: <reason>" or "read <path>: <reason>"; anything but a
// regular file (a FIFO, a device) is refused at once with "open <path>: not a
// regular file".
util::Result<std::string> readWholeFile(std::string_view path);

// Reads kTemplateFile whole (on the event loop when its bytes are cached, else
// on the services' file work) and renders it with the form
// token of this second. The parse (and the page) of the bytes a thread read
// last is reused only when the bytes are identical (and the second the same),
// so every edit shows at once. A template that can't be read or parsed is
// logged and answered with status 500 and kPageUnavailable. A rendering error
// is not acted upon: what was rendered before it is the page.
boost::asio::awaitable<void> servePage(Services& services, http::ResponseWriter& w);

}  // namespace server
