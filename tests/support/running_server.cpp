/*
 * Runs the server on its own thread, started only if listening succeeds, so a joinable thread
 * means there is something to stop.
 */
#include "tests/support/running_server.hpp"

namespace testsupport {

RunningServer::RunningServer(http::Router router, unsigned threads) : server_(std::move(router)) {
  if (server_.listen("127.0.0.1:0"))
    thread_ = std::thread([this, threads] { server_.serve(threads); });
}

RunningServer::~RunningServer() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

}  // namespace testsupport
