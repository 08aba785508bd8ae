/*
 * Stores content straight in a file, with no bytes kept back in memory. end_ is both the content's
 * length and the place where the descriptor's offset must stand, because append() and appendFrom()
 * write at that offset and advance end_ by what was written. reserveFor() allocates space past
 * end_ without changing the file's size, and trimReserve() gives it back.
 */
#include "form/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/fd.hpp"

namespace form {
namespace {

// Many tries: a clash means another request drew the same number.
constexpr int kCreateTries = 10'000;
// When these run out, giveName() returns false and the file stays unnamed.
constexpr int kNameTries = 100;

// Draws full paths "<dir>/multipart-" + nine random decimal digits.
util::TempFile::NameDraw drawInTempDir() {
  std::string dir = util::TempDirectory();
  if (!dir.ends_with('/')) dir += '/';
  return [prefix = dir + "multipart-"] { return prefix + util::RandomChars(util::kDigits, 9); };
}

}  // namespace

util::Result<TempFile> TempFile::create() {
  auto made = util::TempFile::createNamed(AT_FDCWD, drawInTempDir(), O_RDWR, 0600, kCreateTries);
  if (!made) return std::unexpected(util::FileError("open", made.error().name, made.error().err));
  return TempFile(std::move(*made));
}

util::Result<TempFile> TempFile::createUnnamed() {
  const std::string dir = util::TempDirectory();
  auto made = util::TempFile::createUnnamed(AT_FDCWD, dir, O_RDWR, 0600);
  if (!made) return std::unexpected(util::FileError("open", dir, made.error().err));
  return TempFile(std::move(*made));
}

bool TempFile::giveName() {
  // Refuses a file that has no descriptor or already has a name.
  if (fd() < 0 || !path().empty()) return false;
  // Exclusive like create(): a name already taken is never replaced.
  return file_.giveName(drawInTempDir(), kNameTries) == 0;
}

util::Result<std::string> TempFile::contents(std::int64_t length) const {
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = util::RetryOnEintr([&] {
      // pread leaves the descriptor's offset alone, so reading between appends does not move where
      // the next one writes.
      return ::pread(fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    });
    // Reaching the end of the file before length bytes is reported as EIO, not as a shorter
    // result.
    if (n <= 0) return std::unexpected(util::FileError("read", path(), n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

void TempFile::reserveFor(std::int64_t end) {
  if (!reserving_ || end <= reserved_) return;
  // For a first append of 100 bytes, end_ is 0 and ahead is 1 MiB, so reserved_ becomes 1048676
  // and appends up to there need no further call.
  const std::int64_t ahead = std::clamp<std::int64_t>(end_, 1 << 20, kReserveAhead);
  const std::int64_t start = std::max(end_, reserved_);
  if (::fallocate(fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(end + ahead - start)) != 0) {
    // After one failure no more reservations are tried; the writes allocate their own space.
    reserving_ = false;
    return;
  }
  reserved_ = end + ahead;
}

void TempFile::trimReserve() {
  if (reserved_ <= end_) return;
  // A truncation to the same size frees the blocks past it.
  (void)util::RetryOnEintr([&] { return ::ftruncate(fd(), static_cast<off_t>(end_)); });
  // Zero lets a later append reserve again.
  reserved_ = 0;
}

util::Result<void> TempFile::appendFrom(const TempFile& from, std::int64_t length) {
  loff_t offset = 0;
  while (offset < length) {
    const ssize_t n = util::RetryOnEintr([&] {
      return ::copy_file_range(from.fd(), &offset, fd(), nullptr,
                               static_cast<std::size_t>(length - offset), 0);
    });
    if (n < 0) return std::unexpected(util::FileError("write", path(), errno));
    // Zero means the source ended before length; without this check the loop would never finish.
    if (n == 0) return std::unexpected(util::FileError("write", path(), EIO));
    end_ += n;
  }
  return {};
}

util::Result<void> TempFile::append(std::string_view bytes) {
  reserveFor(end_ + static_cast<std::int64_t>(bytes.size()));
  while (!bytes.empty()) {
    const ssize_t n = util::RetryOnEintr([&] { return ::write(fd(), bytes.data(), bytes.size()); });
    if (n < 0) return std::unexpected(util::FileError("write", path(), errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // end_ grows with each partial write, so after an error it still counts the bytes that did
    // reach the file.
    end_ += n;
  }
  return {};
}

void TempFile::release() {
  // The order matters: the assignment drops the old file, so keep() has to be called on it first.
  file_.keep();
  file_ = util::TempFile();
}

}  // namespace form
