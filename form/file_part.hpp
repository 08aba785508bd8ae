// One file part of a parsed form: its header and its content, wherever the parse
// put the content. Callers store it through a PartDestination and never see where
// the bytes live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "form/memory_budget.hpp"
#include "form/mime_header.hpp"
#include "form/spool_file.hpp"
#include "util/error.hpp"

namespace form {

// The ways a store can take a part's bytes. The part calls the one that suits
// where its bytes are: adopt() first for a named temp file, else copyFrom() for
// any file, else write().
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

class FilePart {  // move-only
 public:
  // Where the content lives. `memory` and `unnamedFile` count against the form's
  // memory allowance: an unnamed file only stands in for memory, for parts past a
  // small size or when the server's memory budget is used up. `namedFile` is a
  // part beyond the allowance, spooled to a temp file that has a name.
  enum class Held { Memory, UnnamedFile, NamedFile };

  FilePart(std::string filename, MimeHeader header)
      : filename_(std::move(filename)), header_(std::move(header)) {}
  FilePart(FilePart&&) = default;
  FilePart& operator=(FilePart&&) = default;

  // As sent, after parameter decoding.
  const std::string& filename() const { return filename_; }
  // Content-Transfer-Encoding removed when it was quoted-printable.
  const MimeHeader& header() const { return header_; }
  // Content bytes (decoded).
  std::int64_t size() const { return size_; }
  Held held() const;

  // The whole content, read from where it lives.
  util::Result<std::string> contents() const;

  // Hands the content to `to` the cheapest way its storage allows. After an
  // adopt() that took the file, the part is empty.
  util::Result<void> moveInto(PartDestination& to);

 private:
  friend class FormBuilder;

  std::string filename_;
  MimeHeader header_;
  std::int64_t size_ = 0;
  std::string memory_;             // the content when held in memory
  MemoryBudget::Hold memoryHold_;  // memory_'s share of the server's budget
  std::optional<SpoolFile> file_;  // the content when in a file (offset 0..size_)
};

}  // namespace form
