// The content of one file part and the one place that decides where it lives:
// in memory, in an unnamed file that stands in for memory, or in a named spool
// file. It grows by appends, is completed once and hands itself to a store;
// before a feed it says what file work the next bytes may take, by the same
// rules its appends follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "form/memory_budget.hpp"
#include "form/part_destination.hpp"
#include "form/spool_file.hpp"
#include "util/error.hpp"

namespace form {

// The file work a step may do, told apart by what it costs.
enum class FileWork {
  None,    // memory only
  Append,  // appends to the file the content is in already: cheap in the page cache
  Create,  // creates or names a file, or moves content held in memory into one
};

class PartContent {  // move-only
 public:
  // Where the content lives. Memory and UnnamedFile count against the form's
  // memory allowance: an unnamed file only stands in for memory, for content past
  // kHeldInMemory or when the server's RAM budget is spent. NamedFile is content
  // beyond the allowance, spooled to a file that has a name.
  enum class Held { Memory, UnnamedFile, NamedFile };

  // Content bytes held in RAM at most; past them, content within the allowance is
  // held in an unnamed file.
  static constexpr std::int64_t kHeldInMemory = 1 << 20;

  // Content held in memory takes its share of `ram`, which must outlive this;
  // null for no limit beyond the allowance.
  explicit PartContent(MemoryBudget* ram = nullptr) : memoryHold_(ram) {}
  PartContent(PartContent&&) = default;
  PartContent& operator=(PartContent&&) = default;

  // In the calls below, `allowance` is what the form's memory limit has left for
  // this content. Content that goes past it moves to a named spool file and stays
  // there.

  // Appends the bytes: in memory while the content fits the allowance,
  // kHeldInMemory and the RAM budget; within the allowance but past either of the
  // others, in an unnamed file (and in memory after all where none can be made or
  // take the bytes: the allowance promised room); past the allowance the content
  // moves whole to a new named spool file, failing with its create or write error.
  util::Result<void> append(std::string_view bytes, std::int64_t allowance);

  // Ends the content. Empty, with no allowance left, it is put in a named spool
  // file all the same; what a file holds is written out (SpoolFile::complete).
  // Fails with the create or write error.
  util::Result<void> complete(std::int64_t allowance);

  // The file work that appending at most `upcoming` more bytes, in any pieces,
  // then completing may do. Other requests take from the RAM budget between this
  // answer and the bytes' arrival: it takes a margin of kHeldInMemory, so a race
  // only writes unforeseen when they take that much within microseconds.
  FileWork nextWork(std::int64_t upcoming, std::int64_t allowance) const;

  // Content bytes (decoded).
  std::int64_t size() const { return size_; }
  Held held() const;
  // What of the allowance the content uses: all of it unless in a named file.
  std::int64_t allowanceUsed() const { return held() == Held::NamedFile ? 0 : size_; }

  // The whole content, read from where it lives.
  util::Result<std::string> contents() const;

  // Hands the content to `to` the cheapest way its storage allows. After an
  // adopt() that took the file, the content is empty.
  util::Result<void> moveInto(PartDestination& to);

 private:
  // Where content of `end` bytes belongs; `ramGrants` says whether the RAM budget
  // lets it stay in memory (asked last, only when nothing else rules it out).
  template <class RamGrants>
  Held place(std::int64_t end, std::int64_t allowance, RamGrants ramGrants) const;

  util::Result<void> holdInUnnamedFile(std::string_view bytes);
  util::Result<void> spool(std::string_view bytes);

  std::int64_t size_ = 0;
  std::string memory_;             // the content when held in memory
  MemoryBudget::Hold memoryHold_;  // memory_'s share of the server's budget
  std::optional<SpoolFile> file_;  // the content when in a file (offset 0..size_)
};

}  // namespace form
