// Body bytes that many responses send unchanged (a rendered page), kept once.
//
// Beside the bytes in memory a sealed in-memory file holds the same bytes followed
// by the end of a chunked body, so a response can hand the socket pages of that
// file instead of copying the bytes into it; when no such file can be made the
// bytes are sent from memory as before.
#pragma once

#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace http {

// How a chunked body ends after its last chunk's data.
inline constexpr std::string_view kChunkedEnd = "\r\n0\r\n\r\n";

class SharedBody {
 public:
  explicit SharedBody(std::string text);
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  std::string_view text() const { return std::string_view(storage_).substr(0, size_); }
  // text() followed by kChunkedEnd: in memory, and in file() from offset 0.
  std::string_view withChunkedEnd() const { return storage_; }
  // The sealed file, or -1. It can't change while this lives.
  int file() const { return file_.get(); }

 private:
  std::string storage_;
  std::size_t size_;
  util::UniqueFd file_;
};

}  // namespace http
