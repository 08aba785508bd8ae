// The upload server: its constants, the route, and the request handler `upload`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "server/services.hpp"

namespace server {

inline constexpr std::string_view kRoute = "/upload";
inline constexpr std::string_view kListenAddress = ":8181";
inline constexpr std::string_view kSetUpMessage = "Server has been set up at :8181";

// Traces the method, then sends exactly "GET" to the page and every other
// method to receiving an upload. Sets no status or field of its own.
boost::asio::awaitable<void> upload(Services& services, http::ResponseWriter& w, http::Request& r);

// The one route, kRoute -> upload with `services`, which must outlive the router.
http::Router makeRouter(Services& services);

}  // namespace server
