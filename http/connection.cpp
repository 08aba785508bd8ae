#include "http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <span>

#include "http/body_source.hpp"
#include "http/early_reply.hpp"
#include "http/head_reader.hpp"
#include "http/shared_body.hpp"
#include "util/output.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An unread body up to this size is read and dropped so the connection can be
// reused; a larger one closes it.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
constexpr std::uint64_t kAsteriskBodyLimit = 4096;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr int kKeepAliveSeconds = 180;
constexpr std::size_t kHeadReadSize = 4096;

// What becomes of the connection once a reply has gone out.
enum class Next { KeepAlive, Close, CloseAfterLinger };

void setKeepAlive(tcp::socket& s) {
  int fd = s.native_handle();
  int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Half-closes and gives the peer a moment to read the reply before the socket
// closes (closing with unread input would reset the connection).
asio::awaitable<void> linger(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), kLinger);
  co_await timer.async_wait(kTuple);
}

asio::awaitable<Next> refuse(tcp::socket& socket, std::string_view reply) {
  co_await asio::async_write(socket, asio::buffer(reply.data(), reply.size()), kTuple);
  co_return Next::CloseAfterLinger;
}

// Sends `out` whole. Most replies fit the socket's buffer: the non-blocking socket
// takes them in one call here, and only what it leaves is queued with the loop.
// `flags` go with that first call (MSG_MORE: more follows at once).
asio::awaitable<bool> sendAll(tcp::socket& socket, std::span<asio::const_buffer> out,
                              int flags = 0) {
  boost::system::error_code ec;
  std::size_t sent = socket.send(out, flags, ec);
  if (ec && ec != asio::error::would_block) co_return false;
  while (!out.empty() && sent >= out.front().size()) {
    sent -= out.front().size();
    out = out.subspan(1);
  }
  if (out.empty()) co_return true;
  out.front() += sent;
  auto [writeEc, n] = co_await asio::async_write(socket, out, kTuple);
  co_return !writeEc;
}

// Sends the head and the body's pieces in order: pieces in memory gathered into
// one call, a piece of a sealed shared body sent from its file.
asio::awaitable<bool> sendReply(tcp::socket& socket, std::string_view head,
                                const ResponseWriter::Pieces& pieces) {
  boost::container::small_vector<asio::const_buffer, 5> out{asio::buffer(head)};
  for (const ResponseWriter::Piece& piece : pieces) {
    if (!piece.sealed) {
      out.push_back(asio::buffer(piece.bytes));
      continue;
    }
    if (!co_await sendAll(socket, out, MSG_MORE)) co_return false;
    out.clear();
    if (!co_await piece.sealed->sendFromFile(socket, piece.bytes)) co_return false;
  }
  if (out.empty()) co_return true;
  co_return co_await sendAll(socket, out);
}

// Reads until the buffer starts with a whole head, or the head reader refuses it.
asio::awaitable<HeadReader::Outcome> readHead(tcp::socket& socket, boost::beast::flat_buffer& in,
                                              bool afterPost) {
  HeadReader reader(afterPost);
  bool ended = false;
  for (;;) {
    auto outcome = reader.feed({static_cast<const char*>(in.data().data()), in.size()}, ended);
    if (!std::holds_alternative<HeadReader::NeedMore>(outcome)) co_return outcome;
    // Reads never go past what the head limit could still accept.
    const std::size_t room = std::max(kHeadReadSize, in.capacity() - in.size());
    auto [ec, n] = co_await socket.async_read_some(
        in.prepare(std::min(room, kMaxHeadBytes + 1 - in.size())), kTuple);
    in.commit(n);
    if (ec == asio::error::eof) {
      ended = true;
    } else if (ec) {
      co_return HeadReader::PeerGone{};
    }
  }
}

// Whether what is left of the body lets the connection carry another request,
// or the failure a read of the body gave, the handler's or the drain's.
asio::awaitable<util::Result<bool>> bodyAllowsReuse(BodySource& body, bool continueExpected) {
  if (body.done()) co_return true;
  // An empty read waits for nothing: it gives a failure the handler's reads met.
  if (auto earlier = co_await body.read({}); !earlier) co_return std::unexpected(earlier.error());
  auto remaining = body.remaining();
  if (continueExpected || (remaining && *remaining >= kMaxDrain)) co_return false;
  auto drained = co_await body.drain(kMaxDrain);
  if (!drained) co_return std::unexpected(drained.error());
  co_return *drained == BodySource::Drained::Ended;
}

// Answers one request whose head has been read; says what becomes of the connection.
asio::awaitable<Next> answer(tcp::socket& socket, boost::beast::flat_buffer& in, Head& head,
                             const Router& router) {
  Request& request = head.request;
  const std::time_t now = std::time(nullptr);
  bool continueExpected = false;
  if (auto refusal = checkHead(request, now, continueExpected)) {
    co_return co_await refuse(socket, *refusal);
  }
  if (!splitTarget(request)) co_return co_await refuse(socket, badRequestReply());
  BodySource body(socket, in, head.framing, continueExpected);
  request.body = &body;

  if (request.path == "*") {
    // No route: OPTIONS gets an empty 200 once its body is dropped, any other method a 400.
    const bool options = request.method == "OPTIONS";
    bool tooBig = false;
    if (options) {
      auto drained = co_await body.drain(kAsteriskBodyLimit);
      tooBig = !drained || *drained != BodySource::Drained::Ended;
    }
    std::string reply = asteriskReply(request, tooBig, now);
    co_await asio::async_write(socket, asio::buffer(reply), kTuple);
    co_return options && !tooBig && head.keepAlive && !head.framing.closeAfter ? Next::KeepAlive
                                                                               : Next::Close;
  }

  ResponseWriter writer(request.versionMinor, request.method == "HEAD");
  auto decision = router.decide(request.method, request.path, request.rawQuery);
  switch (decision.kind) {
    case Router::Decision::Kind::Handle:
      co_await (*decision.handler)(writer, request);
      break;
    case Router::Decision::Kind::Redirect:
      writeRedirect(writer, request.method, decision.location);
      break;
    case Router::Decision::Kind::NotFound:
      writeNotFound(writer);
      break;
  }
  writer.finish();

  const auto reuse = co_await bodyAllowsReuse(body, continueExpected);
  if (!reuse && refusesRequest(reuse.error())) co_return co_await refuse(socket, badRequestReply());
  const bool mustClose = !reuse || !*reuse || head.framing.closeAfter;
  ResponseWriter::Connection conn;
  conn.requestClose = mustClose || (request.versionMinor >= 1 && !head.keepAlive);
  conn.requestKeepAlive = request.versionMinor == 0 && head.keepAlive;
  const std::string replyHead = writer.head(conn, std::time(nullptr));
  if (!co_await sendReply(socket, replyHead, writer.bodyPieces())) co_return Next::Close;
  if (!writer.closeAfter()) co_return Next::KeepAlive;
  co_return mustClose ? Next::CloseAfterLinger : Next::Close;
}

// One request: its head read, then answered or refused. Its state lives in this
// frame, which is gone while the connection idles.
asio::awaitable<Next> serveOne(tcp::socket& socket, boost::beast::flat_buffer& in,
                               const Router& router, bool& afterPost) {
  auto outcome = co_await readHead(socket, in, afterPost);
  if (auto* head = std::get_if<Head>(&outcome)) {
    in.consume(head->size);
    afterPost = head->request.method == "POST";
    co_return co_await answer(socket, in, *head, router);
  }
  if (auto* refusal = std::get_if<HeadReader::Refuse>(&outcome)) {
    co_return co_await refuse(socket, refusal->reply);
  }
  co_return Next::Close;
}

// What a connection keeps between requests.
struct Connection {
  tcp::socket socket;
  boost::beast::flat_buffer in;
  const Router& router;
  bool afterPost = false;
  // The idle wait reads the next request's first bytes here: a short head (a
  // command-line or API client's) comes whole in that one read. Sized so the
  // connection stays within a 384-byte allocation (152 bytes without it).
  std::array<char, 224> start{};
};

void closeConnection(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void awaitRequest(std::unique_ptr<Connection> c);

// An exception out of a request ends its connection (its frame closes the
// socket) and nothing else: the line says why the client got no reply.
void logDroppedConnection(const std::exception_ptr& thrown) {
  if (!thrown) return;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    util::LogLine({"connection dropped:", e.what()});
  } catch (...) {
    util::LogLine({"connection dropped: unknown exception"});
  }
}

// Serves requests while bytes keep coming; once the connection idles, hands it
// back to awaitRequest and ends, so an idle connection holds no coroutine.
asio::awaitable<void> serveRequests(std::unique_ptr<Connection> c) {
  for (;;) {
    const Next next = co_await serveOne(c->socket, c->in, c->router, c->afterPost);
    if (next == Next::CloseAfterLinger) co_await linger(c->socket);
    if (next != Next::KeepAlive) break;
    if (c->in.size() == 0) co_return awaitRequest(std::move(c));
  }
  closeConnection(c->socket);
}

// An idle connection: its socket, an empty buffer and one pending read into
// `start`. A read, unlike a readiness wait, is tried at once and then left to the
// descriptor's standing registration; a wait makes the reactor re-register the
// descriptor every time it starts.
void awaitRequest(std::unique_ptr<Connection> c) {
  c->in.shrink_to_fit();
  tcp::socket& socket = c->socket;
  auto start = asio::buffer(c->start);  // taken before the handler takes the connection
  socket.async_read_some(
      start, [c = std::move(c)](boost::system::error_code ec, std::size_t n) mutable {
        if (ec || n == 0) return closeConnection(c->socket);
        std::memcpy(c->in.prepare(kHeadReadSize).data(), c->start.data(), n);
        c->in.commit(n);
        // A read that filled `start` may have left more of the head behind: read it
        // here, so the head reader need not wait for a read to be posted back. A
        // shorter one took all there was.
        if (n == c->start.size()) {
          boost::system::error_code readEc;
          c->in.commit(c->socket.read_some(c->in.prepare(kHeadReadSize - n), readEc));
          if (readEc && readEc != asio::error::would_block && readEc != asio::error::eof) {
            return closeConnection(c->socket);
          }
        }
        auto executor = c->socket.get_executor();
        asio::co_spawn(executor, serveRequests(std::move(c)), logDroppedConnection);
      });
}

}  // namespace

void serveConnection(tcp::socket socket, const Router& router) {
  setKeepAlive(socket);
  // Reads made outside the reactor return at once instead of blocking the loop.
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  awaitRequest(
      std::make_unique<Connection>(std::move(socket), boost::beast::flat_buffer{}, router));
}

}  // namespace http
