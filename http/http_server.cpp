#include "http/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) {
    // A loop makes its descriptors (epoll, eventfd, timerfd) on first use: make
    // them now, so a later descriptor shortage can't strike there. Where they
    // can't be had, serve with the loops there are.
    auto loop = std::make_unique<boost::asio::io_context>(1);
    try {
      boost::asio::steady_timer warmUp(*loop);
    } catch (const std::exception&) {
      break;
    }
    workers_.push_back(std::move(loop));
  }
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  for (auto& w : workers_) guards.push_back(boost::asio::make_work_guard(*w));

  std::size_t next = 0;
  auto pick = [this, next]() mutable -> boost::asio::io_context& {
    // Only when not one loop of its own could be made does the accept loop serve too.
    if (workers_.empty()) return io_;
    return *workers_[next++ % workers_.size()];
  };
  std::optional<util::Error> result;
  // The loop's error travels as an optional: a spawned coroutine's result must
  // be default-constructible.
  auto loop = [this, pick]() -> boost::asio::awaitable<std::optional<util::Error>> {
    co_return co_await listener_->acceptLoop(router_, pick);
  };
  boost::asio::co_spawn(io_, loop(),
                        [this, &result](std::exception_ptr ep, std::optional<util::Error> err) {
                          result = ep ? util::Error("accept loop failed") : std::move(err);
                          stopAll();
                        });
  std::vector<std::thread> pool;
  for (auto& w : workers_) pool.emplace_back([&w] { w->run(); });
  io_.run();
  guards.clear();
  for (auto& w : workers_) w->stop();
  for (auto& t : pool) t.join();
  return result.value_or(util::Error("server stopped", ECANCELED));
}

void Server::stopAll() {
  if (listener_) listener_->close();
  io_.stop();
  for (auto& w : workers_) w->stop();
}

void Server::stop() {
  boost::asio::post(io_, [this] { stopAll(); });
}

}  // namespace http
