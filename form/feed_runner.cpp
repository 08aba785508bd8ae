#include "form/feed_runner.hpp"

namespace form {

// Each choice is an if, not a conditional expression: g++ 12 runs the plain
// branch twice when the other one holds a co_await.
boost::asio::awaitable<util::Result<void>> FeedRunner::run(FileWork work, Step step) {
  if (!offload_ || work == FileWork::None) co_return step();
  if (!pace_ || slow_ || work == FileWork::Create) co_return co_await offload_(std::move(step));
  const auto start = pace_->now();
  if (pace_->slowRecently(start)) co_return co_await offload_(std::move(step));
  auto r = step();
  if (pace_->noteFeed(start, pace_->now())) slow_ = true;
  co_return r;
}

boost::asio::awaitable<void> FeedRunner::remove(std::function<void()> removal) {
  if (!offload_) {
    removal();
    co_return;
  }
  co_await offload_([&] {
    removal();
    return util::Result<void>();
  });
}

}  // namespace form
