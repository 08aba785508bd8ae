/*
 * Hands out the stored string in order, at most one piece per read.
 */
#include "tests/support/string_source.hpp"

#include <algorithm>

namespace testsupport {

boost::asio::awaitable<util::Result<std::size_t>> StringSource::read(std::span<char> buf) {
  if (pos_ == data_.size() && failAtEnd_) co_return std::unexpected(*failAtEnd_);
  largestRead_ = std::max(largestRead_, buf.size());
  // Ten bytes with a piece of 4 and a larger buffer give 4, 4, 2, then 0.
  const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
  std::copy_n(data_.data() + pos_, n, buf.data());
  pos_ += n;
  co_return n;
}

}  // namespace testsupport
