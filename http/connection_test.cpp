// The connection loop through a real socket, in-process on an ephemeral port.
#include "http/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/early_reply.hpp"
#include "http/head_reader.hpp"
#include "http/shared_body.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/reply.hpp"
#include "tests/support/running_server.hpp"
#include "util/output.hpp"

namespace http {
namespace {

using testsupport::bodyOf;
using testsupport::eventually;
using testsupport::fieldValue;
using testsupport::kGenerousWait;
using testsupport::maskDate;
using testsupport::RawClient;

// A body larger than the writer's buffer, handed over without a copy; the large
// one is more than a socket takes at once.
std::shared_ptr<const SharedBody> makeBody(std::size_t size) {
  std::string b(size, 's');
  for (std::size_t i = 0; i < b.size(); i += 97) b[i] = static_cast<char>('a' + i % 26);
  return std::make_shared<const SharedBody>(b);
}
const std::shared_ptr<const SharedBody>& sharedBody() {
  static const auto body = makeBody(30000);
  return body;
}
const std::shared_ptr<const SharedBody>& largeSharedBody() {
  static const auto body = makeBody(16 << 20);
  return body;
}

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    Router router;
    // Reads the whole body unless the method is GET, then reports what it saw.
    router.handle("/upload", [this](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
      ++calls_;
      if (r.rawQuery == "shared" || r.rawQuery == "large") {
        w.write("start:");
        w.write(r.rawQuery == "shared" ? sharedBody() : largeSharedBody());
        co_return;
      }
      // Stands for slow work done on the connection's own event loop: it holds the
      // loop until the test lets go.
      if (r.rawQuery == "block") {
        blocking_ = true;
        eventually([this] { return released_.load(); });
      }
      std::size_t total = 0;
      std::string error;
      if (r.method != "GET") {
        char buf[8192];
        for (;;) {
          auto n = co_await r.body->read(buf);
          if (!n) {
            error = n.error().text();
            break;
          }
          if (*n == 0) break;
          total += *n;
        }
      }
      w.write(r.method + " " + std::to_string(total) + (error.empty() ? "" : " " + error));
    });
    router.handle("/throw", [](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
      w.write("never sent");
      throw std::runtime_error("handler broke\nbadly");
      co_return;
    });
    server_.emplace(std::move(router), 2);
    ASSERT_TRUE(server_->listening());
    port_ = server_->port();
  }
  void TearDown() override {
    released_ = true;
    server_.reset();
  }

  std::optional<testsupport::RunningServer> server_;
  unsigned short port_ = 0;
  std::atomic<int> calls_{0};
  std::atomic<bool> blocking_{false}, released_{false};
};

TEST_F(ConnectionTest, RouterRepliesExactBytes) {
  struct Case {
    const char* request;
    const char* want;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
       "404 page not found\n"},
      {"GET /upload/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
       "404 page not found\n"},
      {"GET //upload HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /upload\r\nDate: <date>\r\nContent-Length: 42\r\n\r\n"
       "<a href=\"/upload\">Moved Permanently</a>.\n\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
      {"GET /up%6Coad HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nGET 0"},
  };
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    ASSERT_TRUE(c.send(k.request));  // one keep-alive connection for all of them
    EXPECT_EQ(maskDate(c.readResponse()), k.want);
  }
  EXPECT_EQ(calls_.load(), 1);
}

// An idle connection's first read takes a few hundred bytes; heads just below,
// at and above that size, and two requests sent in one piece, are each answered
// once and in order.
TEST_F(ConnectionTest, HeadsOfEverySizeAroundTheIdleRead) {
  auto head = [](std::size_t size, const char* query) {
    std::string h = std::string("GET /upload?") + query + " HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    h.append(size - h.size() - end.size(), 'p');
    return h + end;
  };
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  int expected = 0;
  for (std::size_t size : {60u, 200u, 223u, 224u, 225u, 448u, 1000u, 4000u}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(c.send(head(size, "one")));
    EXPECT_EQ(bodyOf(c.readResponse()), "GET 0");
    ASSERT_TRUE(c.send(head(size, "a") + head(size, "b")));
    EXPECT_EQ(bodyOf(c.readResponse()), "GET 0");
    EXPECT_EQ(bodyOf(c.readResponse()), "GET 0");
    expected += 3;
  }
  EXPECT_EQ(calls_.load(), expected);
}

TEST_F(ConnectionTest, RefusedHeadsCloseTheConnection) {
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET upload HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {"GET /upload HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"GET /upload HTTP/1.1\r\nHost: x\r\nbadline\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {"\r\nGET /upload HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {"GET /upload HTTP/1.1\r\nHost: x\r\nX-Probe : v\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header name"},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
       "0\r\n\r\n"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nUnsupported transfer encoding"},
      {"GET /upload HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\nContent-Type: "
       "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported: "
       "unsupported protocol version"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    RawClient c(port_);
    ASSERT_TRUE(c.send(k.request));
    EXPECT_EQ(maskDate(c.readUntilClose()), k.want);
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ConnectionTest, HeadLimitEdge) {
  // The head must be complete within kMaxHeadBytes: exactly that is served.
  auto headOfSize = [](std::size_t total) {
    std::string start = "GET /upload HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  {
    RawClient c(port_);
    ASSERT_TRUE(c.send(headOfSize(kMaxHeadBytes)));
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    RawClient c(port_);
    c.send(headOfSize(kMaxHeadBytes + 1));
    EXPECT_EQ(c.readUntilClose(), headTooLargeReply());
  }
  {
    // The limit counts the bytes as sent: a bare-LF head just within it is
    // served, although its repair into CRLF form is longer.
    std::string head = "GET /upload HTTP/1.1\nHost: x\n";
    while (head.size() + 10 < kMaxHeadBytes) head += "X-A: b\n";
    head += "\n";
    RawClient c(port_);
    ASSERT_TRUE(c.send(head));
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  RawClient after(port_);  // still serving
  ASSERT_TRUE(after.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(after.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ConnectionTest, BodiesReachTheHandler) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(bodyOf(c.readResponse()), "POST 5");
  ASSERT_TRUE(
      c.send("PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.readResponse()), "PUT 7");
  // A body cut short: the handler sees the failure.
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  c.shutdownWrite();
  std::string reply = c.readResponse();
  EXPECT_EQ(bodyOf(reply), "POST 3 unexpected EOF");
  EXPECT_EQ(fieldValue(reply, "Connection"), "close");
}

// An exception out of a request drops that connection alone, with a log line
// that says why; the server goes on serving.
TEST_F(ConnectionTest, AnExceptionDropsItsConnectionWithALogLine) {
  const int logFd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(logFd, 0);
  util::SetOutputFds(1, logFd);
  // The server's threads are gone before the log is read whole and closed.
  struct Restore {
    std::optional<testsupport::RunningServer>& server;
    int fd;
    ~Restore() {
      server.reset();
      util::SetOutputFds(1, 2);
      ::close(fd);
    }
  } restore{server_, logFd};
  auto readLog = [logFd] {
    std::string out(4096, '\0');
    const ssize_t n = ::pread(logFd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  };
  RawClient dropped(port_);
  ASSERT_TRUE(dropped.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(dropped.readUntilClose(kGenerousWait), "");
  EXPECT_TRUE(dropped.closedByPeer());
  EXPECT_TRUE(eventually([&] { return !readLog().empty(); }));

  RawClient next(port_);
  ASSERT_TRUE(next.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(bodyOf(next.readResponse()), "GET 0");
  server_.reset();
  EXPECT_EQ(testsupport::logMessages(readLog()),
            std::vector<std::string>{"connection dropped: handler broke\\nbadly"});
}

TEST_F(ConnectionTest, GarbageIsRefusedAtTheFirstLine) {
  // No blank line will ever follow: the refusal must not wait for one.
  RawClient c(port_);
  ASSERT_TRUE(c.send("ddddddddddddddddd\r\n--B--\r\n"));
  EXPECT_EQ(c.readUntilClose(kGenerousWait), badRequestReply());
}

TEST_F(ConnectionTest, TolerableHeadQuirks) {
  RawClient c(port_);
  // Bare LF line endings.
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\nHost: x\nContent-Length: 2\n\nab"));
  EXPECT_EQ(bodyOf(c.readResponse()), "POST 2");
  // Stray line endings after a POST body.
  ASSERT_TRUE(c.send("\r\nGET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.readResponse()), "GET 0");
  // A newer HTTP/1 minor version is served as HTTP/1.1.
  ASSERT_TRUE(c.send("GET /upload HTTP/1.2\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(maskDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nGET 0");
}

// Each request hides a second one where a server or proxy that frames the body
// another way would see it. The hidden one must never be answered.
TEST_F(ConnectionTest, SmuggledRequestsAreNotAnswered) {
  const std::string hidden = "GET /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string lastChunk = "0\r\n\r\n";
  const std::string length = std::to_string(lastChunk.size() + hidden.size());
  const std::string plain400 = "HTTP/1.1 400 Bad Request|400 Bad Request";
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> want;  // status line|body of each reply, in order
    bool closed;                    // the server closes after them
  } cases[] = {
      {"length, then chunked: the coding frames, then the connection closes",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + lastChunk + hidden,
       {"HTTP/1.1 200 OK|POST 0"},
       true},
      {"chunked, then length",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
           length + "\r\n\r\n" + lastChunk + hidden,
       {"HTTP/1.1 200 OK|POST 0"},
       true},
      {"HTTP/1.0: chunked is ignored, the length frames",
       "POST /upload HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: " +
           length + "\r\n\r\n" + lastChunk + hidden,
       {"HTTP/1.0 200 OK|POST " + length},
       false},
      {"length as a list",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 0\r\n\r\n" + hidden,
       {plain400},
       true},
      {"folded coding",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + lastChunk +
           hidden,
       {plain400},
       true},
      {"folded length",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n 0\r\n\r\n" + hidden,
       {plain400},
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(port_);
    ASSERT_TRUE(c.send(k.request));
    std::vector<std::string> got;
    for (;;) {
      // The replies wanted may be slow to come on a busy machine, and so may the
      // close; a hidden reply on a connection that stays open would follow at once.
      const bool more = got.size() < k.want.size() || k.closed;
      std::string reply =
          c.readResponse(false, more ? kGenerousWait : std::chrono::milliseconds(300));
      if (reply.empty()) break;
      got.push_back(reply.substr(0, reply.find("\r\n")) + "|" + bodyOf(reply));
      if (fieldValue(reply, "Connection") == "close") {
        EXPECT_TRUE(k.closed);
      }
    }
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(c.closedByPeer(std::chrono::milliseconds(k.closed ? 2000 : 100)), k.closed);
  }
  EXPECT_EQ(calls_.load(), 3);
}

TEST_F(ConnectionTest, HttpOneZeroCodingAloneMeansNoBody) {
  // The chunks are not a body on HTTP/1.0: they are read as the next (bad) request.
  RawClient c(port_);
  ASSERT_TRUE(
      c.send("POST /upload HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.readResponse()), "POST 0");
  EXPECT_EQ(c.readResponse(), badRequestReply());
}

TEST_F(ConnectionTest, ChunkExtensionsAndTrailers) {
  RawClient c(port_);
  // A long extension is skipped as it passes; trailers are dropped.
  ASSERT_TRUE(c.send("PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;" +
                     std::string(4 << 20, 'e') + "\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.readResponse()), "PUT 3");
  // Trailers beyond the head limit: the plain 400, and the connection closes.
  ASSERT_TRUE(
      c.send("PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\nX-T: " +
             std::string(kMaxHeadBytes, 't') + "\r\n\r\n"));
  EXPECT_EQ(c.readResponse(), badRequestReply());
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(ConnectionTest, ContinueIsSentAtTheFirstBodyRead) {
  RawClient c(port_);
  ASSERT_TRUE(c.send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("body"));
  EXPECT_EQ(bodyOf(c.readResponse()), "POST 4");
}

TEST_F(ConnectionTest, UnreadBodyDecidesReuse) {
  {
    // Small unread body: dropped, connection reused.
    RawClient c(port_);
    ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
    std::string first = c.readResponse();
    EXPECT_EQ(fieldValue(first, "Connection"), "");
    ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK"));
  }
  {
    // A large announced body is not read: the reply closes the connection.
    RawClient c(port_);
    ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n"));
    std::string reply = c.readResponse();
    EXPECT_EQ(fieldValue(reply, "Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// The drops are counted exactly: a remainder of exactly the limit is read and
// the connection reused, one byte more closes it.
TEST_F(ConnectionTest, DrainCountsExactly) {
  auto chunked = [](std::size_t size) {
    std::string out;
    for (std::size_t left = size; left > 0;) {
      std::size_t n = std::min<std::size_t>(left, 10000);
      char line[16];
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      out += line + std::string(n, 'c') + "\r\n";
      left -= n;
    }
    return out + "0\r\n\r\n";
  };
  auto length = [](std::size_t size) {
    return "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'l');
  };
  const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool reused;
  } cases[] = {
      {"OPTIONS *, 4 KiB", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + length(4096), true},
      {"OPTIONS *, 4 KiB and a byte", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + length(4097), false},
      {"OPTIONS *, 16 KiB", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + length(16384), false},
      {"OPTIONS *, 4 KiB chunked", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + te + chunked(4096), true},
      {"OPTIONS *, 4 KiB and a byte chunked",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + te + chunked(4097), false},
      {"unread chunked body of 256 KiB",
       "GET /upload HTTP/1.1\r\nHost: x\r\n" + te + chunked(262144), true},
      {"unread chunked body of 256 KiB and a byte",
       "GET /upload HTTP/1.1\r\nHost: x\r\n" + te + chunked(262145), false},
      {"unread length just under 256 KiB", "GET /upload HTTP/1.1\r\nHost: x\r\n" + length(262143),
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(port_);
    ASSERT_TRUE(c.send(k.request));
    std::string reply = c.readResponse();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(fieldValue(reply, "Connection"), k.reused ? "" : "close");
    if (k.reused) {
      ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(bodyOf(c.readResponse()), "GET 0");
    } else {
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

TEST_F(ConnectionTest, ContinueAmongOtherExpectations) {
  RawClient c(port_);
  ASSERT_TRUE(
      c.send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue, foo\r\n"
             "Content-Length: 4\r\n\r\n"));
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("body"));
  EXPECT_EQ(bodyOf(c.readResponse()), "POST 4");
}

TEST_F(ConnectionTest, Http10ClosesUnlessKeepAlive) {
  {
    RawClient c(port_);
    ASSERT_TRUE(c.send("GET /upload HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(maskDate(c.readUntilClose()),
              "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\nGET 0");
  }
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /upload HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(fieldValue(c.readResponse(), "Connection"), "keep-alive");
  ASSERT_TRUE(c.send("GET /upload HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.0 200 OK"));
}

TEST_F(ConnectionTest, HeadRunsTheHandlerWithoutBody) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("HEAD /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(maskDate(c.readResponse(true)),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.readResponse()), "GET 0");
  EXPECT_EQ(calls_.load(), 2);
}

// A shared body goes out in one gathered write with the head and its framing:
// whole, in order, and on a connection that goes on to the next request.
TEST_F(ConnectionTest, SharedBodyGoesOutWholeAndInOrder) {
  const std::string want = "start:" + std::string(sharedBody()->text());
  RawClient c(port_);
  ASSERT_TRUE(
      c.send("GET /upload?shared HTTP/1.1\r\nHost: x\r\n\r\n"
             "HEAD /upload?shared HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /upload?shared HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = c.readResponse();
  EXPECT_EQ(fieldValue(first, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(bodyOf(first), want);
  EXPECT_EQ(maskDate(c.readResponse(true)),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readResponse()), want);

  // More than the socket takes at once: the rest follows as the client reads.
  ASSERT_TRUE(
      c.send("GET /upload?large HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /upload?shared HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(bodyOf(c.readResponse()) == "start:" + std::string(largeSharedBody()->text()));
  EXPECT_EQ(bodyOf(c.readResponse()), want);

  RawClient old(port_);
  ASSERT_TRUE(old.send("GET /upload?shared HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(bodyOf(old.readUntilClose()), want);
}

TEST_F(ConnectionTest, ABlockedLoopDoesNotStopAccepting) {
  // The first connection blocks the loop it runs on; the next one goes to the
  // other loop and must be accepted and answered meanwhile.
  RawClient blocker(port_);
  ASSERT_TRUE(blocker.send("GET /upload?block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([this] { return blocking_.load(); }));
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Answered while the first loop is still held: it is let go only now.
  EXPECT_EQ(bodyOf(c.readResponse(false, kGenerousWait)), "GET 0");
  released_ = true;
  EXPECT_EQ(bodyOf(blocker.readResponse()), "GET 0");
}

TEST_F(ConnectionTest, StalledClientsDoNotDelayOthers) {
  // Clients stuck mid-head and mid-body hold their connections open...
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port_));
    stalled.back()->send(
        i % 2 ? "GET /upl" : "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  }
  // ...while each new request is answered, on a server of two threads: one held
  // up by them would never be, so the bound only has to outlast a busy machine.
  for (int i = 0; i < 5; ++i) {
    RawClient c(port_);
    ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(bodyOf(c.readResponse(false, kGenerousWait)), "GET 0");
  }
}

}  // namespace
}  // namespace http
