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

#include "http/chunk_decoder.hpp"
#include "http/head_reader.hpp"
#include "http/request.hpp"

namespace http {

class BodySource final : public util::ByteSource {
 public:
  // `pending` holds the bytes read past the head; the body takes what it needs
  // from its front, and what follows the body stays there for the next request.
  BodySource(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& pending,
             const Framing& framing, bool continueExpected);

  boost::asio::awaitable<util::Result<std::size_t>> read(std::span<char> buf) override;

  bool done() const;
  bool failed() const { return failed_; }
  // The reply that must replace the handler's: the body broke a limit of the
  // server's own (trailers beyond the head limit). Empty otherwise.
  const std::string& refusal() const { return refusal_; }
  // Bytes of a known-length body not read yet.
  std::optional<std::uint64_t> remaining() const;

  // Reads and drops what is left of the body, counting its bytes exactly: true
  // when it ended within `limit` more bytes (and without a fault).
  boost::asio::awaitable<bool> drain(std::uint64_t limit);

 private:
  boost::asio::awaitable<util::Result<std::size_t>> readKnownLength(std::span<char> buf);
  boost::asio::awaitable<util::Result<std::size_t>> readChunked(std::span<char> buf);
  std::unexpected<util::Error> fail(std::string text);
  std::unexpected<util::Error> fail(const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& pending_;
  Framing::Kind kind_;
  std::uint64_t remaining_;  // Kind::Length
  ChunkDecoder chunks_;      // Kind::Chunked
  bool continueExpected_;
  bool continueSent_ = false;
  bool failed_ = false;
  std::string failure_;
  std::string refusal_;
};

}  // namespace http
