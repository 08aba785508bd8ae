#include "form/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>

namespace form {
namespace {

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

std::string randomDigits() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<unsigned> dist(0, 999'999'999);
  std::string digits = std::to_string(dist(gen));
  return std::string(9 - digits.size(), '0') + digits;
}

}  // namespace

util::Result<TempFile> TempFile::create() {
  std::string dir = tempDir();
  if (!dir.ends_with('/')) dir += '/';
  // Many tries: a clash means another request drew the same number.
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + "multipart-" + randomDigits();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(fd, std::move(path));
    if (errno != EEXIST || attempt == 10'000)
      return std::unexpected(util::FileError("open", path, errno));
  }
}

util::Result<TempFile> TempFile::createUnnamed() {
  const std::string dir = tempDir();
  const int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(util::FileError("open", dir, errno));
  return TempFile(fd, std::string());
}

bool TempFile::giveName() {
  if (fd_ < 0 || !path_.empty()) return false;
  std::string dir = tempDir();
  if (!dir.ends_with('/')) dir += '/';
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "multipart-" + randomDigits();
    // Exclusive like create(): a name already taken is never replaced.
    if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ||
        ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      path_ = std::move(path);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

util::Result<std::string> TempFile::contents(std::int64_t length) const {
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(util::FileError("read", path_, n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

util::Result<void> TempFile::appendFrom(const TempFile& from, std::int64_t length) {
  loff_t offset = 0;
  while (offset < length) {
    const ssize_t n = ::copy_file_range(from.fd_, &offset, fd_, nullptr,
                                        static_cast<std::size_t>(length - offset), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::FileError("write", path_, errno));
    if (n == 0) return std::unexpected(util::FileError("write", path_, EIO));
  }
  return {};
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      keep_(std::exchange(other.keep_, false)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
    keep_ = std::exchange(other.keep_, false);
  }
  return *this;
}

TempFile::~TempFile() { reset(); }

void TempFile::reset() noexcept {
  if (fd_ < 0) return;
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

util::Result<void> TempFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::FileError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void TempFile::release() {
  keep_ = true;
  reset();
}

}  // namespace form
