// The listening socket and the accept loop.
//
// Temporary accept failures (EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT) are
// logged as "http: Accept error: <err>; retrying in <wait>" and retried after a
// wait that starts at 5 ms and doubles up to 1 s; a successful accept resets it.
// ECONNABORTED is retried silently. Any other failure ends the loop with its error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "util/error.hpp"

namespace http {

class Listener {
 public:
  // Listens on "host:port"; an empty host means every interface (IPv6 and IPv4
  // together, IPv4 alone where the host has no IPv6). Errors read
  // "listen tcp <address>: <call>: <reason>".
  static util::Result<Listener> listen(boost::asio::io_context& io, std::string_view address);

  unsigned short port() const;
  // The address as errors show it, such as "[::]:8181".
  const std::string& shownAddress() const { return shown_; }

  // Picks the context that runs the next accepted connection.
  using ContextPicker = std::function<boost::asio::io_context&()>;

  // Accepts until a failure that is not temporary, which it returns, or until
  // close() (an error with code ECANCELED). Each connection is created on, and
  // served by, the context `pick` returns.
  boost::asio::awaitable<util::Error> acceptLoop(const Router& router, ContextPicker pick);
  void close();

  // The next wait after a temporary failure, given the current one (0 at first).
  static std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds current);
  static bool isTemporaryAcceptError(int err);

 private:
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor, std::string shown)
      : acceptor_(std::move(acceptor)), shown_(std::move(shown)) {}

  boost::asio::ip::tcp::acceptor acceptor_;
  std::string shown_;
};

}  // namespace http
