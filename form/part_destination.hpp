// Where a file part's content is stored: the ways a store can take its bytes.
// The content calls the one that suits where its bytes are: adopt() first for a
// named spool file, else copyFrom() for any file, else write().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace form {

class PartDestination {
 public:
  virtual ~PartDestination() = default;

  // Makes the finished named file at `path` (open as `fd`) the stored file itself.
  // True when it did; false when the bytes must be copied instead (the file is
  // then untouched in name and content).
  virtual util::Result<bool> adopt(const std::string& path, int fd) = 0;

  // Takes the first `size` bytes of `fd`, read from offset 0.
  virtual util::Result<void> copyFrom(int fd, std::int64_t size) = 0;

  // Takes the bytes.
  virtual util::Result<void> write(std::string_view bytes) = 0;
};

}  // namespace form
