// Runs one coroutine to its end on an event loop of its own, on the calling
// thread, and returns its result (an exception it throws comes out here).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace testsupport {

template <class T>
T runAwaitable(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  // A timer gives the loop its reactor, as a server's loop has. Work done on
  // another thread (the file-work pool) posts its completion back; without a
  // reactor that post wakes the idle loop by signalling a condition variable
  // after releasing the loop's lock, and the signal may still be under way when
  // run() returns and the loop is destroyed. With one, the wake-up happens under
  // the lock.
  const boost::asio::steady_timer reactor(io);
  std::exception_ptr thrown;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(aw);
        } else {
          out = co_await std::move(aw);
        }
      },
      [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace testsupport
