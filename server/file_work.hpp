// File work that can take long (a copy across file systems, a deep mkdir, a
// rename or a read on a slow or network file system) runs on a small pool of
// threads of its own, so the event loop that serves a connection never waits on a
// disk and its other connections are answered meanwhile.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace server {

// Runs work() on `pool` (Services::fileWork) and resumes the calling coroutine on its own executor
// with the result. work must not throw and must not touch what belongs to the
// event loop (the response, the connection); what it reads stays alive because
// the caller is suspended until it is done.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offLoop(boost::asio::thread_pool& pool,
                                                            Work work) {
  using Result = std::invoke_result_t<Work&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
      [pool = &pool](auto handler, Work w) {
        // Keeps the caller's event loop running while the work is away from it.
        auto loop = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(*pool, [w = std::move(w), handler = std::move(handler),
                                  loop = std::move(loop)]() mutable {
          Result result = w();
          auto back = loop.get_executor();
          boost::asio::post(
              back, [handler = std::move(handler), result = std::move(result),
                     loop = std::move(loop)]() mutable { std::move(handler)(std::move(result)); });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace server
