// Body bytes that many responses send unchanged (a rendered page), kept once,
// and the path they leave by. Only the response writer, which keeps a piece of
// them instead of a copy, and the connection, which sends that piece, use this;
// a handler makes one with shareBody() (http/response_writer.hpp).
//
// Beside the bytes in memory a sealed in-memory file holds the same bytes followed
// by the end of a chunked body, so a response can hand the socket pages of that
// file instead of copying the bytes into it; when no such file can be made the
// bytes are sent from memory as any others.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace http {

class SharedBody {
 public:
  explicit SharedBody(std::string text);
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  std::string_view text() const { return std::string_view(storage_).substr(0, size_); }
  // text() followed by kChunkedEnd (http/chunk_encoder.hpp): in memory, and in
  // file() from offset 0.
  std::string_view withChunkedEnd() const { return storage_; }
  // The sealed file, or -1. It can't change while this lives.
  int file() const { return file_.get(); }

  // Sends `bytes`, a part of withChunkedEnd(), from file() (which must be there):
  // the socket takes the file's pages, not a copy. False when the socket fails.
  boost::asio::awaitable<bool> sendFromFile(boost::asio::ip::tcp::socket& socket,
                                            std::string_view bytes) const;

 private:
  std::string storage_;
  std::size_t size_;
  util::UniqueFd file_;
};

}  // namespace http
