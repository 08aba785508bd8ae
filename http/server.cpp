/*
 * Binds a listener, runs its accept loop on io_ with a pool of threads, and stops both on request.
 * listen() must have succeeded before serve(), whose loop dereferences listener_. serve() then
 * blocks its caller until the loop ends or stop() halts io_.
 */
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

namespace http {

util::Result<void> Server::listen(std::string_view address) {
  auto l = Listener::listen(io_, address);
  if (!l) return std::unexpected(l.error());
  listener_.emplace(std::move(*l));
  return {};
}

util::Error Server::serve(unsigned threads) {
  std::optional<util::Error> result;
  // The loop's error travels as an optional: a spawned coroutine's result must
  // be default-constructible.
  auto loop = [this]() -> boost::asio::awaitable<std::optional<util::Error>> {
    co_return co_await listener_->acceptLoop(router_);
  };
  // The completion handler refers to result in this frame, which stays alive because serve()
  // returns only after run() has.
  boost::asio::co_spawn(io_, loop(),
                        [this, &result](std::exception_ptr ep, std::optional<util::Error> err) {
                          result = ep ? util::Error("accept loop failed") : std::move(err);
                          io_.stop();
                        });
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread runs io_ too: 2 adds one thread, and 0 or 1
  // adds none.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { io_.run(); });
  io_.run();
  // Joining comes before result is read, since a pool thread may have written it.
  for (auto& t : pool) t.join();
  // result is still empty when stop() halted io_ before the loop could complete.
  return result.value_or(util::Error("server stopped", ECANCELED));
}

void Server::stop() {
  // Posting makes the close run on a thread that runs io_, not on the caller's.
  boost::asio::post(io_, [this] {
    if (listener_) listener_->close();
    io_.stop();
  });
}

}  // namespace http
