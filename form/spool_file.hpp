// The spool file of one file part: where its content goes once it is too large
// to count as in memory (or, unnamed, where it stands in for memory). It is
// removed when its owner goes away unless the content was moved elsewhere first.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"
#include "util/new_file.hpp"

namespace form {

class SpoolFile {  // move-only; moved from, it holds nothing
 public:
  // Creates "multipart-" + nine random decimal digits, exclusively and with mode
  // 0600, in $TMPDIR, or in "/tmp" when TMPDIR is unset or empty; a name already
  // taken is replaced by another. Fails with the open error, e.g.
  // "open /nonexistent/multipart-123456789: no such file or directory".
  static util::Result<SpoolFile> create();

  // A file in the same directory that has no name at all (gone by itself when
  // closed, even if the process dies): it holds a part's content that counts as
  // in memory but need not take up memory. path() is empty. Fails where the
  // file system can't make such files; callers then keep the bytes in memory.
  static util::Result<SpoolFile> createUnnamed();

  // Gives a file made by createUnnamed() a name as create() would (the directory
  // is looked up again), keeping its content and offset, so a part that outgrows
  // the allowance needn't be copied. False when that can't be done (another file
  // system, no /proc): the caller copies instead.
  bool giveName();

  // The first `length` bytes of the content, those still held in memory included.
  util::Result<std::string> contents(std::int64_t length) const;

  // Appends the first `length` bytes of `from`'s content. This file must hold
  // nothing yet.
  util::Result<void> appendFrom(const SpoolFile& from, std::int64_t length);

  // The open descriptor, read-write; -1 once moved from. The file on disk holds
  // the whole content once complete() succeeded.
  int fd() const { return file_.fd(); }
  const std::string& path() const { return file_.name(); }

  // Appends bytes to the content. Fails with "write <path>: <reason>".
  // Appends write whole blocks of the file (kBlock): what is past the last whole
  // block waits in memory for the next append or for complete(), so a write
  // never starts or ends inside a page (a sixth faster for large appends). Space
  // is reserved ahead of the end, in steps that grow with the file (up to
  // kReserveAhead): the file system then allocates a large file's blocks a few
  // times instead of once a page, and a write into reserved space costs about a
  // third less. A reservation that fails is given up quietly (the writes report
  // any real shortage with their own error). After a failed append the content
  // is what it was before it.
  util::Result<void> append(std::string_view bytes);

  // Writes what waits in memory and gives back the space reserved past the
  // content (best effort: what can't be given back stays allocated, unseen).
  // Fails with the write's error.
  util::Result<void> complete();

  static constexpr std::int64_t kBlock = 4096;
  static constexpr std::int64_t kReserveAhead = 8 << 20;

  // The caller moved the file away: forget it without unlinking (still closes fd).
  void release();

 private:
  explicit SpoolFile(util::NewFile file) : file_(std::move(file)) {}

  void reserveFor(std::int64_t end);
  util::Result<void> writeOut(std::string_view more);

  util::NewFile file_;  // named by a full path (relative to AT_FDCWD), or unnamed
  // The content is the file's first written_ bytes (its offset is there), then
  // held_ (less than a block, none of it past the next block boundary).
  std::int64_t written_ = 0;
  std::string held_;
  std::int64_t reserved_ = 0;  // the end of the space reserved, if past the content
  bool reserving_ = true;      // false once a reservation failed
};

}  // namespace form
