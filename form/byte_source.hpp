// What a form is read from: a pull source of bytes that may have to wait for
// them, such as a request body arriving on a socket. The form layer reads
// through it without knowing HTTP; whoever builds a form adapts its bytes to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "util/error.hpp"

namespace form {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads at most buf.size() bytes into buf. Returns the count read; 0 means the
  // end of the data (and only then). A failure is final for this source.
  virtual boost::asio::awaitable<util::Result<std::size_t>> read(std::span<char> buf) = 0;
};

}  // namespace form
