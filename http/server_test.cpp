// The HTTP layer through a real socket, in-process on an ephemeral port.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/early_reply.hpp"
#include "tests/support/raw_client.hpp"

namespace http {
namespace {

using testsupport::maskDate;
using testsupport::RawClient;

// Gives each test its own server and port, so connections and the call count start fresh. The test
// thread acts as the client while thread_ sits in serve().
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    Router router;
    // Reads the whole body unless the method is GET, then reports what it saw.
    router.handle("/upload", [this](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
      // Counted on entry, before the body is read, so a request whose body fails still counts.
      ++calls_;
      std::size_t total = 0;
      std::string error;
      if (r.method != "GET") {
        char buf[8192];
        // Reads until the body ends (0 bytes) or fails; bytes that arrived before a failure stay
        // in total.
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
      // The reply is method, byte count and any error, such as "POST 5" or "POST 3 unexpected
      // EOF", so a test can tell from the body alone what the handler received.
      w.write(r.method + " " + std::to_string(total) + (error.empty() ? "" : " " + error));
    });
    server_ = std::make_unique<Server>(std::move(router));
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    // Port 0 lets the system choose, so the real number is known only after listen().
    port_ = server_->port();
    // serve() blocks, hence a thread of its own; that thread is one of the two serving.
    thread_ = std::thread([this] { server_->serve(2); });
  }
  void TearDown() override {
    // stop() only posts the request; the join is what waits until serve() has returned and server_
    // can be destroyed.
    server_->stop();
    thread_.join();
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
  // Atomic because the handler increments it on server threads while the test thread reads it.
  std::atomic<int> calls_{0};
};

// Covers replies made without the handler, plus one that reaches it: %6C decodes to 'l', so
// "/up%6Coad" is routed as "/upload". That row's Content-Type comes from the server, as the
// handler sets none.
TEST_F(ServerTest, RouterRepliesExactBytes) {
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
    // Each reply is read in full before the next request goes out, so a wrong Content-Length in
    // one row would spoil the rows after it.
    ASSERT_TRUE(c.send(k.request));  // one keep-alive connection for all of them
    EXPECT_EQ(maskDate(c.readResponse()), k.want);
  }
  // Only the percent-encoded row may have run the handler; the 404, redirect and OPTIONS rows are
  // answered before it.
  EXPECT_EQ(calls_.load(), 1);
}

// Two reply shapes occur. Most syntax refusals carry text but neither Date nor Content-Length, so
// the close marks the end of the body; "GET *" and the unknown Expect value get a dated reply with
// length 0. Both announce the close.
TEST_F(ServerTest, RefusedHeadsCloseTheConnection) {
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
    // Every row needs a new connection, because the server closes the one it refused on.
    RawClient c(port_);
    ASSERT_TRUE(c.send(k.request));
    // Reading up to the close also shows that nothing follows the refusal.
    EXPECT_EQ(maskDate(c.readUntilClose()), k.want);
  }
  // Rows that name /upload must be refused before routing as well.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, HeadLimitEdge) {
  // The head must be complete within kMaxHeadBytes: exactly that is served.
  auto headOfSize = [](std::size_t total) {
    std::string start = "GET /upload HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    // The fixed parts take 38 + 4 bytes, so total - 42 padding bytes make the head exactly total
    // long. total must be at least 42, or the unsigned subtraction wraps.
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  {
    RawClient c(port_);
    ASSERT_TRUE(c.send(headOfSize(kMaxHeadBytes)));
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    RawClient c(port_);
    // The result of send() is not asserted: the server may refuse and close while the client is
    // still sending.
    c.send(headOfSize(kMaxHeadBytes + 1));
    EXPECT_EQ(c.readUntilClose(), headTooLargeReply());
  }
  RawClient after(port_);  // still serving
  ASSERT_TRUE(after.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(after.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
}

// All three requests share a connection, so each body must be consumed exactly to its end for the
// next request line to be found.
TEST_F(ServerTest, BodiesReachTheHandler) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(RawClient::bodyOf(c.readResponse()), "POST 5");
  ASSERT_TRUE(
      c.send("PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  // 3 + 4 = 7: the handler counts chunk contents, not the size lines or the final empty chunk.
  EXPECT_EQ(RawClient::bodyOf(c.readResponse()), "PUT 7");
  // A body cut short: the handler sees the failure.
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  // Closes only the sending side: the server meets the end of input after 3 of the 10 announced
  // bytes, and the reply can still come back.
  c.shutdownWrite();
  std::string reply = c.readResponse();
  EXPECT_EQ(RawClient::bodyOf(reply), "POST 3 unexpected EOF");
  // The rest of the announced body can't arrive any more, so the connection can't carry another
  // request.
  EXPECT_EQ(RawClient::fieldValue(reply, "Connection"), "close");
}

TEST_F(ServerTest, GarbageIsRefusedAtTheFirstLine) {
  // No blank line will ever follow: the refusal must not wait for one.
  RawClient c(port_);
  ASSERT_TRUE(c.send("ddddddddddddddddd\r\n--B--\r\n"));
  // The time limit keeps the test from hanging on a server that waits for the end of the head.
  EXPECT_EQ(c.readUntilClose(std::chrono::milliseconds(2000)), badRequestReply());
}

TEST_F(ServerTest, TolerableHeadQuirks) {
  RawClient c(port_);
  // Bare LF line endings.
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\nHost: x\nContent-Length: 2\n\nab"));
  EXPECT_EQ(RawClient::bodyOf(c.readResponse()), "POST 2");
  // Content-Length beside chunked coding: the coding wins.
  ASSERT_TRUE(
      c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\n"
             "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  // 3 is the chunk's size. Had the length 99 been used, the handler would still be waiting for
  // more bytes.
  EXPECT_EQ(RawClient::bodyOf(c.readResponse()), "POST 3");
  // Stray line endings after a POST body.
  ASSERT_TRUE(c.send("\r\nGET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Here the leading CRLF follows an earlier request; as the first bytes of a connection it gets a
  // 400 in RefusedHeadsCloseTheConnection.
  EXPECT_EQ(RawClient::bodyOf(c.readResponse()), "GET 0");
}

TEST_F(ServerTest, ContinueIsSentAtTheFirstBodyRead) {
  RawClient c(port_);
  ASSERT_TRUE(c.send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The client has sent no body byte yet, so this interim reply can't depend on one. It has to be
  // read off first, or the next readResponse() would return it instead of the final reply.
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("body"));
  EXPECT_EQ(RawClient::bodyOf(c.readResponse()), "POST 4");
}

// The handler doesn't read the body of a GET, which leaves the announced bytes to the server.
TEST_F(ServerTest, UnreadBodyDecidesReuse) {
  {
    // Small unread body: dropped, connection reused.
    RawClient c(port_);
    // If these ten digits stayed in the stream, they would be taken for the start of the next
    // request line.
    ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
    std::string first = c.readResponse();
    // An empty value stands for no Connection field: HTTP/1.1 keeps the connection by default.
    EXPECT_EQ(RawClient::fieldValue(first, "Connection"), "");
    ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK"));
  }
  {
    // A large announced body is not read: the reply closes the connection.
    RawClient c(port_);
    // 262144 bytes are announced and none sent, so a server that tried to drain them before
    // replying would stall.
    ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n"));
    std::string reply = c.readResponse();
    EXPECT_EQ(RawClient::fieldValue(reply, "Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAlive) {
  {
    RawClient c(port_);
    // HTTP/1.0 has no required Host field, so this head is accepted although the same one under
    // 1.1 gets a 400.
    ASSERT_TRUE(c.send("GET /upload HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(maskDate(c.readUntilClose()),
              "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\nGET 0");
  }
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /upload HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  // Reuse is not the default in 1.0, so the server has to confirm it; the request below then
  // proves the connection is still open.
  EXPECT_EQ(RawClient::fieldValue(c.readResponse(), "Connection"), "keep-alive");
  ASSERT_TRUE(c.send("GET /upload HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.0 200 OK"));
}

TEST_F(ServerTest, HeadRunsTheHandlerWithoutBody) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("HEAD /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The handler takes its reading branch, finds an empty body and writes "HEAD 0", whose 6 bytes
  // appear as Content-Length only. The argument true tells the client that no body follows.
  EXPECT_EQ(maskDate(c.readResponse(true)),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  // If the server had sent those 6 bytes after all, they would precede this reply and break its
  // parsing.
  ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(RawClient::bodyOf(c.readResponse()), "GET 0");
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(ServerTest, StalledClientsDoNotDelayOthers) {
  // Clients stuck mid-head and mid-body hold their connections open...
  std::vector<std::unique_ptr<RawClient>> stalled;
  // Odd turns stop inside the request line, even ones after 2 of 100 body bytes: ten of each, far
  // more than the server's two threads, so a thread held per connection would leave none for the
  // requests below.
  for (int i = 0; i < 20; ++i) {
    // The vector keeps the clients alive, and with them their sockets, until the test ends.
    stalled.push_back(std::make_unique<RawClient>(port_));
    stalled.back()->send(
        i % 2 ? "GET /upl" : "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  }
  // ...while each new request is answered at once, on a server of two threads.
  for (int i = 0; i < 5; ++i) {
    RawClient c(port_);
    ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(RawClient::bodyOf(c.readResponse(false, std::chrono::milliseconds(2000))), "GET 0");
  }
}

}  // namespace
}  // namespace http
