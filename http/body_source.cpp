/*
 * Gives a request body piece by piece from the bytes already buffered and then from the socket.
 * read() settles a stored failure, the end of the body and an empty buffer first, sends the
 * interim reply once if it is due, then follows the framing: a countdown in remaining_ or the
 * chunk decoder. Both paths use up pending_ before they touch the socket, since its bytes came
 * first. Failures met on the way are kept in failure_ by fail(), and drain() is a loop over
 * read(), so it meets the same rules.
 */
#include "http/body_source.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <string_view>

namespace http {
namespace {

namespace asio = boost::asio;
// Errors come back as a value beside the byte count instead of being thrown, so bytes that arrived
// with an error can still be counted.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Chunk data at least this long goes from the socket straight to the reader;
// shorter pieces come through the pending buffer with the framing around them.
constexpr std::size_t kDirectChunkRead = 4096;
// What one socket read into the pending buffer asks for while a chunked body
// streams in (the buffer is given back once the connection idles).
constexpr std::size_t kChunkedReadSize = 64 * 1024;

// The view points into the buffer's own memory: use it before a prepare() that may move the bytes.
std::string_view view(const boost::beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

}  // namespace

util::Error readFailure(const boost::system::error_code& ec) {
  // No error at all counts as cut short too, because callers come here when a read brought no
  // bytes.
  if (!ec || ec == asio::error::eof || ec == asio::error::connection_reset) {
    return util::Error(std::string(kBodyCutShort));
  }
  if (ec.category() == boost::system::system_category()) {
    return util::Error(util::ErrnoText(ec.value()), ec.value());
  }
  return util::Error(ec.message());
}

// The text is the only mark of this failure, so no other error may carry the same wording.
bool refusesRequest(const util::Error& failure) { return failure.text() == kTrailersTooLarge; }

BodySource::BodySource(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& pending,
                       const Framing& framing, bool continueExpected)
    : socket_(socket),
      pending_(pending),
      kind_(framing.kind),
      remaining_(framing.kind == Framing::Kind::Length ? framing.length : 0),
      continueExpected_(continueExpected) {}

bool BodySource::done() const {
  // A chunked body is done once its final CRLF is decoded, not when its last data byte is handed
  // out; the read after that data may therefore give 0.
  switch (kind_) {
    case Framing::Kind::Empty:
      return true;
    case Framing::Kind::Length:
      return remaining_ == 0;
    case Framing::Kind::Chunked:
      return chunks_.done();
  }
  return true;
}

std::optional<std::uint64_t> BodySource::remaining() const {
  if (kind_ == Framing::Kind::Length) return remaining_;
  return std::nullopt;
}

asio::awaitable<util::Result<std::size_t>> BodySource::read(std::span<char> buf) {
  if (failure_) co_return std::unexpected(*failure_);
  if (done() || buf.empty()) co_return 0;
  if (continueExpected_ && !continueSent_) {
    // Set before the write suspends, so the reply goes out at most once, whatever becomes of the
    // write.
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
  }
  if (kind_ == Framing::Kind::Length) co_return co_await readKnownLength(buf);
  co_return co_await readChunked(buf);
}

asio::awaitable<util::Result<std::size_t>> BodySource::readKnownLength(std::span<char> buf) {
  // The smaller value is taken in 64 bits and then narrowed, so a huge length isn't truncated. The
  // cap also keeps a socket read from running into the next request.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  // Bytes that arrived with the head come first.
  if (pending_.size() > 0) {
    // With 10 bytes remaining, 30 pending and a larger buffer, 10 are copied and 20 stay for the
    // next request.
    std::size_t n = std::min(want, pending_.size());
    std::memcpy(buf.data(), pending_.data().data(), n);
    pending_.consume(n);
    remaining_ -= n;
    co_return n;
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), want), kTuple);
  // Bytes that came with an error are counted and delivered; the error is reported only when there
  // are none.
  remaining_ -= n;
  if (ec && n == 0) co_return fail(readFailure(ec));
  co_return n;
}

asio::awaitable<util::Result<std::size_t>> BodySource::readChunked(std::span<char> buf) {
  for (;;) {
    if (pending_.size() > 0) {
      auto step = chunks_.decode(view(pending_), buf);
      pending_.consume(step.consumed);
      if (chunks_.fault() == ChunkDecoder::Fault::TrailersTooLarge) {
        (void)fail(util::Error(std::string(kTrailersTooLarge)));
      } else if (chunks_.fault() != ChunkDecoder::Fault::None) {
        (void)fail(util::Error(std::string(kMalformedChunked)));
      }
      // Data before a fault is still the reader's; the fault comes with the next read.
      if (step.produced > 0 || chunks_.done()) co_return step.produced;
      // Without a failure, getting here means the pending bytes were all framing and more input is
      // needed.
      if (failure_) co_return std::unexpected(*failure_);
    }
    // pending_ is empty here, since decoding stops early only for output, the end or a fault, so a
    // direct read overtakes nothing. With 10000 bytes left, a buffer of 8192 is filled directly,
    // while one of 1000 goes through pending_.
    if (std::uint64_t left = chunks_.dataLeft();
        std::min<std::uint64_t>(left, buf.size()) >= kDirectChunkRead) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), want), kTuple);
      // The decoder never sees these bytes and must be told, or it would take the following CRLF
      // for data.
      chunks_.skipData(n);
      if (n > 0) co_return n;
      co_return fail(readFailure(ec));
    }
    auto [ec, n] = co_await socket_.async_read_some(pending_.prepare(kChunkedReadSize), kTuple);
    pending_.commit(n);
    if (n == 0) co_return fail(readFailure(ec));
  }
}

asio::awaitable<util::Result<BodySource::Drained>> BodySource::drain(std::uint64_t limit) {
  std::array<char, 16384> scratch;
  std::uint64_t total = 0;
  while (!done() && total <= limit) {
    // Asks for at most one byte past the limit: with a limit of 4096 the first read wants 4097,
    // and getting them all proves the body too long. At exactly 4096 the loop reads once more, so
    // closing chunk framing can still end the body.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), limit + 1 - total));
    auto got = co_await read(std::span<char>(scratch.data(), want));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    total += *got;
  }
  co_return done() && total <= limit ? Drained::Ended : Drained::TooLong;
}

std::unexpected<util::Error> BodySource::fail(util::Error failure) {
  failure_ = std::move(failure);
  return std::unexpected(*failure_);
}

}  // namespace http
