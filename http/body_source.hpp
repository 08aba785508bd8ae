// The request body as the handler reads it: framed by a length, by the chunked
// coding, or empty; the bytes that arrived with the head come first.
//
// "100 Continue" goes out before the first read, when the client waits for it.
// A read gives the reader as much as has arrived, up to what it asks for: a
// body of known length, and the data of large chunks, are read from the socket
// straight into the reader's buffer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/chunk_decoder.hpp"
#include "http/head_reader.hpp"
#include "http/request.hpp"

namespace http {

// What a read of a body that failed gives its reader.
inline constexpr std::string_view kBodyCutShort = "unexpected EOF";
inline constexpr std::string_view kMalformedChunked = "malformed chunked encoding";

// The failure a socket read gives the body's reader: a peer that closed or reset
// the connection cut the body short; any other system error reads in the
// server's own errno wording, with its errno as the code.
util::Error readFailure(const boost::system::error_code& ec);

// The failure a body that broke a limit of the server's own gives (trailers
// beyond the head limit): its request is refused with a plain 400 instead of the
// handler's reply.
inline constexpr std::string_view kTrailersTooLarge = "request trailers too large";
bool refusesRequest(const util::Error& failure);

class BodySource final : public util::ByteSource {
 public:
  // `pending` holds the bytes read past the head; the body takes what it needs
  // from its front, and what follows the body stays there for the next request.
  BodySource(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& pending,
             const Framing& framing, bool continueExpected);

  // A failure is final: every read after it gives it again, an empty read too
  // (which otherwise gives 0 and waits for nothing).
  boost::asio::awaitable<util::Result<std::size_t>> read(std::span<char> buf) override;

  bool done() const;
  // Bytes of a known-length body not read yet.
  std::optional<std::uint64_t> remaining() const;

  // Reads and drops what is left of the body, counting its bytes exactly: Ended
  // when it ended within `limit` more bytes, TooLong when it goes on, or the
  // failure a read gave (now or before).
  enum class Drained { Ended, TooLong };
  boost::asio::awaitable<util::Result<Drained>> drain(std::uint64_t limit);

 private:
  boost::asio::awaitable<util::Result<std::size_t>> readKnownLength(std::span<char> buf);
  boost::asio::awaitable<util::Result<std::size_t>> readChunked(std::span<char> buf);
  std::unexpected<util::Error> fail(util::Error failure);

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& pending_;
  Framing::Kind kind_;
  std::uint64_t remaining_;  // Kind::Length
  ChunkDecoder chunks_;      // Kind::Chunked
  bool continueExpected_;
  bool continueSent_ = false;
  std::optional<util::Error> failure_;
};

}  // namespace http
