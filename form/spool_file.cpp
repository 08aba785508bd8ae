/*
 * Splits a part's content between the file, which has the first written_ bytes, and held_, which
 * has the rest, and joins the two again for reading and copying. append() reserves space, sends
 * whole blocks through writeOut() and holds back the remainder, which complete() flushes. Writes
 * go to the descriptor's own offset, which must stay equal to written_; that is why contents()
 * uses pread and a failed append seeks back.
 */
#include "form/spool_file.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/fd.hpp"

namespace form {
namespace {

// Many tries: a clash means another request drew the same number.
constexpr int kCreateTries = 10'000;
// Running out of tries only makes giveName() return false; the content stays in the unnamed file.
constexpr int kNameTries = 100;

// Draws full paths "<dir>/multipart-" + nine random decimal digits.
util::NewFile::NameDraw drawInTempDir() {
  std::string dir = util::TempDirectory();
  if (!dir.ends_with('/')) dir += '/';
  return [prefix = dir + "multipart-"] { return prefix + util::RandomChars(util::kDigits, 9); };
}

}  // namespace

util::Result<SpoolFile> SpoolFile::create() {
  auto made = util::NewFile::createNamed(AT_FDCWD, drawInTempDir(), O_RDWR, 0600, kCreateTries);
  if (!made) return std::unexpected(util::FileError("open", made.error().name, made.error().err));
  return SpoolFile(std::move(*made));
}

util::Result<SpoolFile> SpoolFile::createUnnamed() {
  const std::string dir = util::TempDirectory();
  auto made = util::NewFile::createUnnamed(AT_FDCWD, dir, O_RDWR, 0600);
  if (!made) return std::unexpected(util::FileError("open", dir, made.error().err));
  return SpoolFile(std::move(*made));
}

bool SpoolFile::giveName() {
  if (fd() < 0 || !path().empty()) return false;
  // Exclusive like create(): a name already taken is never replaced.
  return file_.giveName(drawInTempDir(), kNameTries).has_value();
}

util::Result<std::string> SpoolFile::contents(std::int64_t length) const {
  std::string out(static_cast<std::size_t>(length), '\0');
  // With written_ at 4096, two bytes in held_ and a length of 4098, the file supplies 4096 bytes
  // and held_ the last two.
  const auto fromFile = static_cast<std::size_t>(std::min(length, written_));
  std::size_t done = 0;
  while (done < fromFile) {
    const ssize_t n = util::RetryOnEintr([&] {
      return ::pread(fd(), out.data() + done, fromFile - done, static_cast<off_t>(done));
    });
    // Zero means the file is shorter than written_ says; failing here also keeps the loop from
    // spinning.
    if (n <= 0) return std::unexpected(util::FileError("read", path(), n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  const std::size_t rest = out.size() - done;
  // Asking for more than the content is an error, not a result padded with zero bytes.
  if (rest > held_.size()) return std::unexpected(util::FileError("read", path(), EIO));
  held_.copy(out.data() + done, rest);
  return out;
}

void SpoolFile::reserveFor(std::int64_t end) {
  if (!reserving_ || end <= reserved_) return;
  // With written_ at 2 MiB, nothing reserved past it and end at 3 MiB, ahead is 2 MiB and
  // reserved_ becomes 5 MiB.
  const std::int64_t ahead = std::clamp<std::int64_t>(written_, 1 << 20, kReserveAhead);
  const std::int64_t start = std::max(written_, reserved_);
  if (::fallocate(fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(end + ahead - start)) != 0) {
    reserving_ = false;
    return;
  }
  reserved_ = end + ahead;
}

util::Result<void> SpoolFile::appendFrom(const SpoolFile& from, std::int64_t length) {
  const std::int64_t fromFile = std::min(length, from.written_);
  loff_t offset = 0;
  while (offset < fromFile) {
    // The explicit offset leaves the source's own file offset where its later appends need it; the
    // null makes the target write at its own offset and advance it.
    const ssize_t n = util::RetryOnEintr([&] {
      return ::copy_file_range(from.fd(), &offset, fd(), nullptr,
                               static_cast<std::size_t>(fromFile - offset), 0);
    });
    if (n < 0) return std::unexpected(util::FileError("write", path(), errno));
    if (n == 0) return std::unexpected(util::FileError("write", path(), EIO));
    written_ += n;
  }
  const auto rest = static_cast<std::size_t>(length - fromFile);
  if (rest > from.held_.size()) return std::unexpected(util::FileError("read", from.path(), EIO));
  // The source's held bytes go through append() so that they are split at this file's block
  // boundary.
  return append(std::string_view(from.held_).substr(0, rest));
}

// Writes held_, then more, at the file's offset (written_). What of held_ was
// written leaves it, even when a later write fails.
util::Result<void> SpoolFile::writeOut(std::string_view more) {
  std::size_t heldDone = 0;
  util::Result<void> result;
  while (heldDone < held_.size() || !more.empty()) {
    iovec parts[2] = {{held_.data() + heldDone, held_.size() - heldDone},
                      {const_cast<char*>(more.data()), more.size()}};
    const int first = heldDone == held_.size() ? 1 : 0;
    const ssize_t n = util::RetryOnEintr([&] { return ::writev(fd(), parts + first, 2 - first); });
    if (n < 0) {
      result = std::unexpected(util::FileError("write", path(), errno));
      break;
    }
    written_ += n;
    // A short write can end in either piece: with 4 bytes held and 4092 in more, a result of 3000
    // takes 4 from held_ and 2996 from more.
    const std::size_t fromHeld = std::min(static_cast<std::size_t>(n), held_.size() - heldDone);
    heldDone += fromHeld;
    more.remove_prefix(static_cast<std::size_t>(n) - fromHeld);
  }
  held_.erase(0, heldDone);
  return result;
}

util::Result<void> SpoolFile::append(std::string_view bytes) {
  const std::int64_t before = written_ + static_cast<std::int64_t>(held_.size());
  const std::int64_t end = before + static_cast<std::int64_t>(bytes.size());
  reserveFor(end);
  // With nothing written, 4 bytes held and 4094 appended, end is 4098 and whole is 4096: 4092 new
  // bytes go out behind the held ones and 2 wait.
  const std::int64_t whole = end / kBlock * kBlock;
  // After complete() the file may end inside a block, so written_ can even lie past whole.
  if (whole <= written_) {
    held_.append(bytes);
    return {};
  }
  // Everything up to the last whole block goes out now: held_ lies before it.
  const auto now = static_cast<std::size_t>(whole - before);
  if (auto r = writeOut(bytes.substr(0, now)); !r) {
    // If written_ did not pass before, only held bytes moved from memory to the file and the
    // content is unchanged. Otherwise held_ is already empty, so cutting at before restores the
    // old content.
    if (written_ > before) {
      // Some of these bytes reached the file: they are cut off again.
      written_ = before;
      (void)util::RetryOnEintr([&] { return ::ftruncate(fd(), static_cast<off_t>(before)); });
      (void)::lseek(fd(), static_cast<off_t>(before), SEEK_SET);
    }
    return r;
  }
  held_.assign(bytes.substr(now));
  return {};
}

util::Result<void> SpoolFile::complete() {
  // The flush comes first because the truncation below cuts at written_, which must cover the held
  // bytes by then.
  if (auto r = writeOut({}); !r) return r;
  if (reserved_ > written_) {
    // A truncation to the same size frees the blocks past it.
    (void)util::RetryOnEintr([&] { return ::ftruncate(fd(), static_cast<off_t>(written_)); });
    reserved_ = 0;
  }
  return {};
}

void SpoolFile::release() {
  // keep() must come before the assignment, which lets go of the old file and would otherwise
  // remove it.
  file_.keep();
  file_ = util::NewFile();
}

}  // namespace form
