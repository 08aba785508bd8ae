// Receiving an upload: the branch of `upload` for every method but GET.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace server {

inline constexpr std::int64_t kMaxMemory = 32 << 20;  // file data kept in memory per request
// File data all requests together hold in RAM; past it, parts within their
// request's kMaxMemory wait in unnamed temp files instead.
inline constexpr std::int64_t kFileBytesInRam = 256 << 20;
inline constexpr std::string_view kFilePart = "uploadfile";

// Reads relativePath and filename, finds the file part, echoes its header into
// the reply, and stores its content at the target path below the storage root.
// Every step leaves its console or log line. A request without a usable file
// part gets status 200 and an empty body; once the echo is written, a part that
// was not stored whole gets the status of upload_status.hpp.
boost::asio::awaitable<void> receiveUpload(http::ResponseWriter& w, http::Request& r);

}  // namespace server
