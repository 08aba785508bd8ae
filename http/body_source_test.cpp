#include "http/body_source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace http {
namespace {

// A read's failure reads in the server's own words: a peer gone is a body cut
// short, a system error the errno table's lower-case text with its errno.
TEST(BodySource, ReadFailureWording) {
  namespace error = boost::asio::error;
  struct Case {
    const char* name;
    boost::system::error_code ec;
    util::Error want;
  } cases[] = {
      {"no error, no bytes", {}, util::Error("unexpected EOF")},
      {"end of stream", error::eof, util::Error("unexpected EOF")},
      {"reset", error::connection_reset, util::Error("unexpected EOF")},
      {"timed out", error::timed_out, util::Error("connection timed out", ETIMEDOUT)},
      {"host unreachable", error::host_unreachable, util::Error("no route to host", EHOSTUNREACH)},
      {"aborted", error::operation_aborted, util::Error("operation canceled", ECANCELED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readFailure(c.ec), c.want);
  }
}

// Only the server's own limit replaces the handler's reply; a broken body does not.
TEST(BodySource, OnlyTheTrailerLimitRefusesTheRequest) {
  EXPECT_TRUE(refusesRequest(util::Error(std::string(kTrailersTooLarge))));
  EXPECT_FALSE(refusesRequest(util::Error(std::string(kMalformedChunked))));
  EXPECT_FALSE(refusesRequest(readFailure(boost::asio::error::eof)));
}

}  // namespace
}  // namespace http
