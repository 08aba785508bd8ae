#include "http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <tuple>

#include "http/early_reply.hpp"
#include "http/head_repair.hpp"
#include "http/request_parser.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = RequestParser;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An unread body up to this size is read and dropped so the connection can be
// reused; a larger one closes it.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
constexpr std::size_t kAsteriskBodyLimit = 4096;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr int kKeepAliveSeconds = 180;
constexpr std::size_t kBodyReadSize = 64 * 1024;  // the library reads at most this at once
constexpr std::size_t kHeadReadSize = 4096;

void setKeepAlive(tcp::socket& s) {
  int fd = s.native_handle();
  int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The request body, read through the parser as the handler asks for it.
class BodySource final : public util::ByteSource {
 public:
  BodySource(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, bool continueExpected)
      : socket_(socket), buffer_(buffer), parser_(parser), continueExpected_(continueExpected) {
    // A body of known length is read straight into the reader's buffer: no
    // parser in the way, no copy through the connection's buffer. A chunked
    // body goes through the parser, which removes the framing.
    if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
      remaining_ = *parser_.content_length();
    }
  }

  asio::awaitable<util::Result<std::size_t>> read(std::span<char> buf) override {
    if (failed_) co_return util::fail(failure_);
    if (done() || buf.empty()) co_return 0;
    if (continueExpected_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    }
    if (remaining_) co_return co_await readKnownLength(buf);
    co_return co_await readChunked(buf);
  }

  bool done() const { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }
  bool failed() const { return failed_; }
  // Bytes of a known-length body not read yet.
  std::optional<std::uint64_t> remaining() const {
    if (remaining_) return remaining_;
    if (auto r = parser_.content_length_remaining()) return *r;
    return std::nullopt;
  }

  // Reads and drops what is left of the body, up to `limit` bytes. True when the
  // body ended within them.
  asio::awaitable<bool> drain(std::uint64_t limit) {
    std::array<char, 16384> scratch;
    std::uint64_t total = 0;
    while (!done() && total <= limit) {
      auto got = co_await read(scratch);
      if (!got || *got == 0) break;
      total += *got;
    }
    co_return done() && !failed_;
  }

 private:
  asio::awaitable<util::Result<std::size_t>> readKnownLength(std::span<char> buf) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *remaining_));
    // Bytes that arrived with the head come first.
    if (buffer_.size() > 0) {
      std::size_t n = std::min(want, buffer_.size());
      std::memcpy(buf.data(), buffer_.data().data(), n);
      buffer_.consume(n);
      *remaining_ -= n;
      co_return n;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), want), kTuple);
    *remaining_ -= n;
    if (ec && n == 0) co_return fail(ec);
    co_return n;
  }

  asio::awaitable<util::Result<std::size_t>> readChunked(std::span<char> buf) {
    // The library sizes each socket read by the buffer's free space: room for
    // large reads while a body streams in (given back once the connection idles).
    if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
    for (;;) {
      parser_.lendBody(buf);
      auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser_, kTuple);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = parser_.bodyGot();
      if (ec) {
        if (got > 0) {
          (void)fail(ec);
          co_return got;
        }
        co_return fail(ec);
      }
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  std::unexpected<util::Error> fail(const beast::error_code& ec) {
    failed_ = true;
    failure_ = (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
                ec == asio::error::eof || ec == asio::error::connection_reset)
                   ? "unexpected EOF"
                   : ec.message();
    return util::fail(failure_);
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool continueExpected_;
  bool continueSent_ = false;
  std::optional<std::uint64_t> remaining_;  // set for a body of known length
  bool failed_ = false;
  std::string failure_;
};

// Sends `bytes`, half-closes, and gives the peer a moment to read them before
// the socket closes (closing with unread input would reset the connection).
asio::awaitable<void> sendAndLinger(tcp::socket& socket, std::string_view bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), kLinger);
  co_await timer.async_wait(kTuple);
  socket.close(ignored);
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

std::string refusalFor(const beast::error_code& ec, bool lineWithoutColon) {
  if (ec == bhttp::error::header_limit) return headTooLargeReply();
  if (ec == bhttp::error::bad_field) {
    return lineWithoutColon ? badRequestReply() : badRequestReply("invalid header name");
  }
  if (ec == bhttp::error::bad_value) return badRequestReply("invalid header value");
  return badRequestReply();
}

bool isPeerGone(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

struct Head {
  beast::error_code ec;
  std::unique_ptr<Parser> parser;
  bool lineWithoutColon = false;  // a field line with no colon: a plain 400
};

std::unique_ptr<Parser> freshParser() {
  auto p = std::make_unique<Parser>();
  p->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  p->body_limit(boost::none);
  return p;
}

// False once the buffer's first line is complete and is not of the form
// "METHOD TARGET HTTP/x.y".
bool plausibleRequestLine(std::string_view data) {
  auto lf = data.find('\n');
  if (lf == std::string_view::npos) return true;  // not complete yet
  std::string_view line = data.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last == first) return false;
  return line.substr(last + 1).starts_with("HTTP/");
}

// Reads from the socket until the buffer holds a whole head (up to its blank
// line). The head must be complete within kMaxHeadBytes.
asio::awaitable<beast::error_code> fillHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                            std::size_t& headSize, int strayAllowed) {
  std::size_t scanned = 0;
  for (;;) {
    // A client may send stray line endings after a POST body.
    while (strayAllowed > 0 && buffer.size() > 0 &&
           (buffered(buffer)[0] == '\r' || buffered(buffer)[0] == '\n')) {
      buffer.consume(1);
      --strayAllowed;
    }
    if (auto end = headEnd(buffered(buffer), scanned)) {
      headSize = *end;
      if (headSize > kMaxHeadBytes) co_return bhttp::error::header_limit;
      co_return beast::error_code{};
    }
    // A first line that can't be a request line is refused now, not when (or
    // if) a blank line ever follows it.
    if (!plausibleRequestLine(buffered(buffer))) {
      headSize = buffer.size();
      co_return beast::error_code{};
    }
    scanned = buffer.size() > 3 ? buffer.size() - 3 : 0;
    if (buffer.size() >= kMaxHeadBytes) co_return bhttp::error::header_limit;
    const std::size_t room =
        std::max<std::size_t>(kHeadReadSize, buffer.capacity() - buffer.size());
    auto [ec, n] = co_await socket.async_read_some(
        buffer.prepare(std::min(room, kMaxHeadBytes + 1 - buffer.size())), kTuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      co_return buffer.size() == 0 ? beast::error_code(bhttp::error::end_of_stream)
                                   : beast::error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

// Reads one request head and parses it. A head with a tolerable quirk is
// rewritten into the strict form first.
asio::awaitable<Head> readHead(tcp::socket& socket, beast::flat_buffer& buffer, bool afterPost) {
  Head h{{}, freshParser()};
  std::size_t size = 0;
  h.ec = co_await fillHead(socket, buffer, size, afterPost ? 4 : 0);
  if (h.ec) co_return h;
  if (fieldLineLacksColon(buffered(buffer).substr(0, size))) {
    h.ec = bhttp::error::bad_field;
    h.lineWithoutColon = true;
    co_return h;
  }
  if (auto repaired = repairHead(buffered(buffer).substr(0, size))) {
    std::string rest(buffered(buffer).substr(size));
    buffer.consume(buffer.size());
    auto room = buffer.prepare(repaired->size() + rest.size());
    std::memcpy(room.data(), repaired->data(), repaired->size());
    std::memcpy(static_cast<char*>(room.data()) + repaired->size(), rest.data(), rest.size());
    buffer.commit(repaired->size() + rest.size());
  }
  std::tie(h.ec, std::ignore) =
      co_await bhttp::async_read_header(socket, buffer, *h.parser, kTuple);
  co_return h;
}

Request requestFrom(Parser& parser) {
  Request r;
  r.method = std::move(parser.method);
  r.target = std::move(parser.target);
  r.versionMajor = parser.version / 10;
  r.versionMinor = parser.version % 10;
  r.fields = std::move(parser.fields);
  return r;
}

// The library's grammar knows only HTTP/1.x; a well-formed version with another
// major number deserves 505 rather than 400.
bool hasOtherMajorVersion(const beast::flat_buffer& buffer) {
  std::string_view data = buffered(buffer);
  std::string_view line = data.substr(0, data.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view v = line.substr(space + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[5] != '1' &&
         v[6] == '.' && v[7] >= '0' && v[7] <= '9';
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
  setKeepAlive(socket);
  beast::flat_buffer buffer;
  bool lastWasPost = false;
  for (;;) {
    // An idle connection waits for its next bytes holding no buffer and no parser.
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) break;
    }
    auto [ec, parsed, lineWithoutColon] = co_await readHead(socket, buffer, lastWasPost);
    Parser& parser = *parsed;
    if (ec) {
      if (ec == bhttp::error::end_of_stream ||
          (isPeerGone(ec) && ec != bhttp::error::partial_message))
        break;
      if (ec == bhttp::error::bad_version && hasOtherMajorVersion(buffer)) {
        co_await sendAndLinger(socket, unsupportedVersionReply());
        break;
      }
      co_await sendAndLinger(socket, refusalFor(ec, lineWithoutColon));
      break;
    }

    Request request = requestFrom(parser);
    const std::time_t now = std::time(nullptr);
    bool continueExpected = false;
    if (auto refusal = checkHead(request, now, continueExpected)) {
      co_await sendAndLinger(socket, *refusal);
      break;
    }
    if (!splitTarget(request)) {
      co_await sendAndLinger(socket, badRequestReply());
      break;
    }

    BodySource body(socket, buffer, parser, continueExpected);
    request.body = &body;

    if (request.path == "*") {
      // No route: OPTIONS gets an empty 200 after its body is dropped; any other
      // method a 400.
      bool tooBig = request.method == "OPTIONS" && !co_await body.drain(kAsteriskBodyLimit);
      std::string reply = asteriskReply(request, tooBig, now);
      bool close = request.method != "OPTIONS" || tooBig || !parser.keep_alive();
      co_await asio::async_write(socket, asio::buffer(reply), kTuple);
      if (close) break;
      lastWasPost = false;
      continue;
    }

    ResponseWriter writer(request.versionMinor, request.method == "HEAD");
    auto decision = router.decide(request.method, request.path, request.rawQuery);
    switch (decision.kind) {
      case Router::Decision::Kind::kHandler:
        co_await (*decision.handler)(writer, request);
        break;
      case Router::Decision::Kind::kRedirect:
        writeRedirect(writer, request.method, decision.location);
        break;
      case Router::Decision::Kind::kNotFound:
        writeNotFound(writer);
        break;
    }
    writer.finish();

    // What is left of the body decides whether the connection can be reused.
    bool mustClose = false;
    if (!body.done()) {
      auto remaining = body.remaining();
      if (continueExpected || body.failed() || (remaining && *remaining >= kMaxDrain)) {
        mustClose = true;
      } else {
        mustClose = !co_await body.drain(kMaxDrain);
      }
    }

    const bool keepAlive = parser.keep_alive();
    ResponseWriter::Connection conn;
    conn.requestClose = mustClose || (request.versionMinor >= 1 && !keepAlive);
    conn.requestKeepAlive = request.versionMinor == 0 && keepAlive;
    std::string head = writer.head(conn, std::time(nullptr));
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(writer.body())};
    auto [wec, wn] = co_await asio::async_write(socket, out, kTuple);
    (void)wn;
    if (wec) break;
    if (writer.closeAfter()) {
      if (mustClose) {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        asio::steady_timer timer(socket.get_executor(), kLinger);
        co_await timer.async_wait(kTuple);
      }
      break;
    }
    lastWasPost = request.method == "POST";
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace http
