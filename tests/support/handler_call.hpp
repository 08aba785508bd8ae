// A handler called without sockets: the request built in memory with its body
// fed from a string, the handler's coroutine run on an event loop of its own,
// and the reply the connection would send for it returned as bytes. File work
// the handler hands to other threads runs as it does in the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/router.hpp"

namespace testsupport {

struct HandlerRequest {
  std::string method = "POST";
  std::string target = "/upload";
  std::vector<std::pair<std::string, std::string>> fields = {};
  std::string body = {};
  int versionMinor = 1;
  // The most body bytes one read gives the handler.
  std::size_t piece = SIZE_MAX;
};

// The status line, the fields and the framed body, as the connection writes them
// for a request on a connection that stays open.
std::string callHandler(const http::Handler& handler, HandlerRequest request);

}  // namespace testsupport
