// A request body held in memory, handed out a few bytes at a time if asked, and
// then optionally failing, as a body cut off by its client does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "util/byte_source.hpp"

namespace testsupport {

// Serves as a form's source and as a request's body alike.
class StringSource : public util::ByteSource {
 public:
  // `piece`: the most bytes one read gives. `failAtEnd`: what a read past the
  // data returns instead of the end.
  explicit StringSource(std::string data, std::size_t piece = SIZE_MAX,
                        std::optional<util::Error> failAtEnd = {})
      : data_(std::move(data)), piece_(piece), failAtEnd_(std::move(failAtEnd)) {}

  boost::asio::awaitable<util::Result<std::size_t>> read(std::span<char> buf) override;

  // Bytes handed out so far.
  std::size_t consumed() const { return pos_; }
  // The largest buffer a read asked to fill.
  std::size_t largestRead() const { return largestRead_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::optional<util::Error> failAtEnd_;
  std::size_t pos_ = 0;
  std::size_t largestRead_ = 0;
};

}  // namespace testsupport
