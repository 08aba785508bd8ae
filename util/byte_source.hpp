// A pull source of bytes that may have to wait for them, such as a request body
// arriving on a socket. The HTTP layer hands its request bodies out as one and
// the form layer reads through one, so neither knows the other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "util/error.hpp"

namespace util {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads at most buf.size() bytes into buf. Returns the count read; 0 means the
  // end of the data (and only then). A failure is final for this source.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buf) = 0;
};

}  // namespace util
