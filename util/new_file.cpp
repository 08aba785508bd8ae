/*
 * Makes files that stay nameless or temporary until their owner settles them. create() tries a
 * nameless file first and falls back to a drawn name; giveName(), linkAs() and renameOver() move
 * the file on from there. name_ carries the state: while it is non-empty, drop() unlinks it, so a
 * lasting name is never stored there. The directory descriptor is borrowed and must stay open
 * while a name may still need removing.
 */
#include "util/new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>

namespace util {

std::string RandomChars(std::string_view alphabet, std::size_t count) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one; the alphabet must not be empty, or the bound
  // would wrap around.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s(count, ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

std::expected<NewFile, NewFileFailure> NewFile::createUnnamed(int dirFd, const std::string& where,
                                                              int access, mode_t mode) {
  UniqueFd fd(RetryOnEintr(
      [&] { return ::openat(dirFd, where.c_str(), access | O_TMPFILE | O_CLOEXEC, mode); }));
  if (!fd) return std::unexpected(NewFileFailure{{errno}, {}});
  return NewFile(dirFd, std::move(fd), {});
}

std::expected<NewFile, NewFileFailure> NewFile::createNamed(int dirFd, const NameDraw& draw,
                                                            int access, mode_t mode, int tries) {
  // Starting from EEXIST makes zero tries report the same error as names that were all taken.
  NewFileFailure failure{{EEXIST}, {}};
  for (int i = 0; i < tries; ++i) {
    failure.name = draw();
    UniqueFd fd(RetryOnEintr([&] {
      return ::openat(dirFd, failure.name.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }));
    if (fd) return NewFile(dirFd, std::move(fd), std::move(failure.name));
    failure.err = {errno};
    if (failure.err.err != EEXIST) break;
  }
  return std::unexpected(std::move(failure));
}

std::expected<NewFile, NewFileFailure> NewFile::create(int dirFd, const NameDraw& draw, int access,
                                                       mode_t mode, int tries) {
  auto unnamed = createUnnamed(dirFd, ".", access, mode);
  // Kernels without the flag say EISDIR; file systems without it EOPNOTSUPP.
  const int err = unnamed ? 0 : unnamed.error().err.err;
  if (unnamed || (err != EOPNOTSUPP && err != EISDIR && err != EINVAL)) {
    return unnamed;
  }
  return createNamed(dirFd, draw, access, mode, tries);
}

SysResult<void> NewFile::linkAs(const std::string& name) {
  // Linking by descriptor needs a privilege most processes lack, so the
  // descriptor's /proc entry is linked when that is refused.
  if (::linkat(fd_.get(), "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0) return {};
  // A taken name returns here as EEXIST, which is what lets giveName() draw again.
  if (errno != ENOENT && errno != EPERM) return LastSysError();
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
  // Without AT_SYMLINK_FOLLOW the call would try to link the /proc symlink itself, not the open
  // file.
  if (::linkat(AT_FDCWD, proc.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return LastSysError();
}

SysResult<void> NewFile::giveName(const NameDraw& draw, int tries) {
  if (!fd_ || !name_.empty()) return SysFail(EINVAL);
  // Starting as a failure lets the loop condition read error() on the first pass; the break on
  // success keeps it from being read when there is none.
  SysResult<void> linked = SysFail(EEXIST);
  for (int i = 0; i < tries && linked.error().err == EEXIST; ++i) {
    std::string name = draw();
    linked = linkAs(name);
    if (linked) {
      name_ = std::move(name);
      break;
    }
  }
  return linked;
}

SysResult<void> NewFile::renameOver(int toDirFd, const std::string& name) {
  if (name_.empty()) return SysFail(EINVAL);
  if (::renameat(dirFd_, name_.c_str(), toDirFd, name.c_str()) != 0) return LastSysError();
  // Cleared only after the rename worked, so a failed one still leaves drop() a name to remove.
  name_.clear();
  return {};
}

NewFile::NewFile(NewFile&& other) noexcept
    : dirFd_(std::exchange(other.dirFd_, -1)),
      fd_(std::move(other.fd_)),
      name_(std::exchange(other.name_, {})) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    // The old file goes first, while dirFd_ is still the directory its name is relative to.
    drop();
    dirFd_ = std::exchange(other.dirFd_, -1);
    fd_ = std::move(other.fd_);
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

void NewFile::drop() noexcept {
  if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
  name_.clear();
  fd_.reset();
}

}  // namespace util
