// Receiving an upload: the branch of `upload` for every method but GET.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "server/services.hpp"

namespace server {

inline constexpr std::int64_t kMaxMemory = 32 << 20;  // file data kept in memory per request
inline constexpr std::string_view kFilePart = "uploadfile";

// Reads relativePath and filename, finds the file part, echoes its header into
// the reply, and stores its content at the target path below the storage root.
// Every step leaves its console or log line. A request without a usable file
// part gets status 200 and an empty body; once the echo is written, a part that
// was not stored whole gets the status of upload_status.hpp.
boost::asio::awaitable<void> receiveUpload(Services& services, http::ResponseWriter& w,
                                           http::Request& r);

}  // namespace server
