// The HTTP server: a router, a listener and a pool of threads that run every
// connection as a coroutine of its own. No thread per connection.
//
// Each thread runs an event loop of its own; the listener hands every accepted
// connection to the next loop in turn, and the connection stays there for its
// life. So a connection's reads, handler and writes run on one thread without
// waking others, and a stalled connection holds no thread. The accept loop has
// a loop and a thread of its own and serves no connection, so slow work on a
// connection never delays accepting the next one.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http/listener.hpp"
#include "http/router.hpp"
#include "util/error.hpp"

namespace http {

class Server {
 public:
  explicit Server(Router router) : router_(std::move(router)) {}

  // Opens the listening socket ("host:port", ":8181" for every interface).
  util::Result<void> listen(std::string_view address);
  unsigned short port() const { return listener_->port(); }

  // Serves connections on `threads` event loops (and accepts on the calling
  // thread) until the accept loop fails (the error is returned) or stop() is
  // called (an error with code ECANCELED).
  util::Error serve(unsigned threads);

  // Stops accepting and ends serve(); safe from any thread.
  void stop();

 private:
  void stopAll();

  Router router_;
  // Declared before io_, so they outlive it: an accept still pending in io_
  // holds a socket that belongs to one of them.
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  boost::asio::io_context io_;  // the listener's loop: accepts only
  std::optional<Listener> listener_;
};

}  // namespace http
