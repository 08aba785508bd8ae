// An HTTP server with the given routes, in-process on an ephemeral loopback port,
// serving from a thread of its own until the object goes.
#pragma once

#include <thread>

#include "http/http_server.hpp"
#include "http/router.hpp"

namespace testsupport {

class RunningServer {
 public:
  // threads: the server's event loops.
  RunningServer(http::Router router, unsigned threads);
  // Stops accepting and waits for the serving thread.
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // False when the port could not be opened (and nothing serves).
  bool listening() const { return thread_.joinable(); }
  unsigned short port() const { return server_.port(); }

 private:
  http::Server server_;
  std::thread thread_;
};

}  // namespace testsupport
