/*
 * Checks the retry policy through the static functions, without provoking real accept failures,
 * and the error text of listen() with two real sockets on the loopback address.
 */
#include "http/listener.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace http {
namespace {

using std::chrono::milliseconds;

TEST(Listener, RetryDelaysDoubleUpToOneSecond) {
  std::vector<long> got;
  milliseconds d{0};
  // Eleven steps: eight reach 640 ms, and three more show that the delay stays at 1000.
  for (int i = 0; i < 11; ++i) {
    d = Listener::nextRetryDelay(d);
    got.push_back(d.count());
  }
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
}

TEST(Listener, TemporaryAcceptErrors) {
  for (int err : {EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT}) {
    SCOPED_TRACE(err);
    EXPECT_TRUE(Listener::isTemporaryAcceptError(err));
  }
  for (int err : {EBADF, EINVAL, ENOTSOCK, ECONNABORTED}) {
    SCOPED_TRACE(err);
    EXPECT_FALSE(Listener::isTemporaryAcceptError(err));
  }
}

TEST(Listener, ErrorsNameTheCallAndAddress) {
  boost::asio::io_context io;
  auto first = Listener::listen(io, "127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string address = "127.0.0.1:" + std::to_string(first->port());
  // `first` is still listening on this port, so bind fails even though SO_REUSEADDR is set.
  auto second = Listener::listen(io, address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(first->shownAddress(), address);
}

}  // namespace
}  // namespace http
