/*
 * Checks repairHead() and headEnd() apart from the reader that relies on them. Both return an
 * optional, and the tables compare it whole, so a missing result and a wrong one both fail.
 */
#include "http/head_repair.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(RepairHead, Rewrites) {
  struct Case {
    const char* name;
    std::string in;
    // nullopt demands that a strict head is reported as such; returning an equal copy would fail
    // the row.
    std::optional<std::string> want;
  } cases[] = {
      {"bare LF endings", "GET / HTTP/1.1\nHost: x\n\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"mixed endings", "GET / HTTP/1.1\r\nHost: x\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"length beside chunked coding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"},
      {"already strict", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt},
      {"two lengths without coding stay", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n",
       std::nullopt},
      {"HTTP/1.0: the coding goes, the length stays",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n"},
      {"HTTP/1.0 without coding stays", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n",
       std::nullopt},
      {"a newer minor version reads as 1.1", "GET / HTTP/1.2\r\nHost: x\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairHead(c.in), c.want);
  }
}

TEST(HeadEnd, FindsTheBlankLine) {
  struct Case {
    std::string in;
    // The sizes run through the blank line and leave out the body: 16 + 9 + 2 = 27 with CRLF, 15 +
    // 8 + 1 = 24 with bare LF. A CRLF at the very start is no blank line, hence 2 + 16 + 2 = 20.
    std::optional<std::size_t> want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: x\n\nbody", 24},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", 26},
      {"GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"\r\nGET / HTTP/1.1\r\n\r\n", 20},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(headEnd(c.in), c.want);
  }
}

}  // namespace
}  // namespace http
