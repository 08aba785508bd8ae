#include "server/pending_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "server/store_target.hpp"

namespace server {
namespace {

// The piece size of a copy done in user space.
constexpr std::size_t kCopyPiece = 32768;

}  // namespace

PendingFile::PendingFile(DirectoryTurns& turns, std::string target, util::UniqueFd dir,
                         dev_t dirDevice, ino_t dirInode, std::string name, util::NewFile file)
    : turns_(&turns),
      target_(std::move(target)),
      dir_(std::move(dir)),
      dirDevice_(dirDevice),
      dirInode_(dirInode),
      name_(std::move(name)),
      file_(std::move(file)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = other.turns_;
    target_ = std::move(other.target_);
    dir_ = std::move(other.dir_);
    dirDevice_ = other.dirDevice_;
    dirInode_ = other.dirInode_;
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
  }
  return *this;
}

void PendingFile::release() noexcept {
  // The file first: its hidden name is removed through the directory.
  file_ = util::NewFile();
  dir_.reset();
}

util::Result<PendingFile> PendingFile::open(DirectoryTurns& turns, std::string targetPath,
                                            Creation how, const WalkedDirectory* from) {
  auto checked = checkStoreTarget(targetPath, from);
  if (!checked) return std::unexpected(checked.error());
  if (how == Creation::HiddenWhenReplacing) {
    how = checked->existingMode ? Creation::HiddenName : Creation::Unnamed;
  }
  const dev_t device = checked->dirStat.st_dev;
  const ino_t inode = checked->dirStat.st_ino;
  // Made under a name, the new file is one of the store's two changes of the directory.
  std::optional<DirectoryTurn> turn;
  if (how == Creation::HiddenName) turn.emplace(turns, device, inode);
  auto made = createBeside(checked->dir.get(), checked->name, how == Creation::HiddenName);
  turn.reset();
  if (!made) return std::unexpected(util::FileError("open", targetPath, made.error()));
  return PendingFile(turns, std::move(targetPath), std::move(checked->dir), device, inode,
                     std::move(checked->name), std::move(*made));
}

util::SysResult<void> PendingFile::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = util::RetryOnEintr([&] { return ::write(file_.fd(), bytes.data(), bytes.size()); });
    if (n < 0) return util::LastSysError();
    // A regular file that takes nothing without an error has no room left.
    if (n == 0) return util::SysFail(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Result<void> PendingFile::write(std::string_view bytes) {
  if (file_.fd() < 0) return std::unexpected(util::FileError("write", target_, EBADF));
  if (auto wrote = writeAll(bytes); !wrote) {
    return std::unexpected(util::FileError("write", target_, wrote.error()));
  }
  return {};
}

util::Result<void> PendingFile::copyFrom(int fd, std::int64_t length) {
  auto writeError = [&](util::SysError e) {
    return std::unexpected(util::FileError("write", target_, e));
  };
  if (file_.fd() < 0) return writeError({EBADF});
  if (length < 0) return writeError({EINVAL});
  auto shortData = [&](off_t got) {
    return util::Fail("write " + target_ + ": data ended after " + std::to_string(got) + " of " +
                      std::to_string(length) + " bytes");
  };
  off_t in = 0;
  const off_t total = static_cast<off_t>(length);
  bool inKernel = true;
  std::unique_ptr<char[]> piece;
  while (in < total) {
    std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(total - in, std::numeric_limits<int>::max() / 2));
    if (inKernel) {
      ssize_t n = ::copy_file_range(fd, &in, file_.fd(), nullptr, want, 0);
      if (n > 0) continue;
      if (n == 0) return shortData(in);
      if (errno == EINTR) continue;
      // Not between these two files (other file systems, kinds of file, old kernels):
      // go on from where it stopped, in user space.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        inKernel = false;
        continue;
      }
      return writeError({errno});
    }
    if (!piece) piece = std::make_unique<char[]>(kCopyPiece);
    want = std::min(want, kCopyPiece);
    ssize_t n = util::RetryOnEintr([&] { return ::pread(fd, piece.get(), want, in); });
    if (n < 0) return writeError({errno});
    if (n == 0) return shortData(in);
    if (auto wrote = writeAll({piece.get(), static_cast<std::size_t>(n)}); !wrote) {
      return writeError(wrote.error());
    }
    in += n;
  }
  return {};
}

util::Result<void> PendingFile::commit() {
  auto renameError = [&](util::SysError e) {
    return std::unexpected(util::FileError("rename", target_, e));
  };
  if (file_.fd() < 0) return renameError({EBADF});

  struct stat old {};
  const bool replacing = ::fstatat(dir_.get(), name_.c_str(), &old, 0) == 0;
  // Take the bits of the file being replaced; a new target keeps those it was made with.
  if (replacing && !S_ISDIR(old.st_mode)) {
    if (auto given = giveMode(old.st_mode & 0777); !given) return given;
  }

  // An unnamed file takes the target's name directly when it is free: one change of
  // the directory, and the store is done.
  if (!replacing && file_.name().empty()) {
    auto linked = file_.linkAs(name_);
    if (linked) {
      release();
      return {};
    }
    if (linked.error().err != EEXIST) return renameError(linked.error());
  }
  if (replacing) {
    // ext4 writes a file renamed over another back within the rename, while it holds
    // the directory; started here, that work is done before the directory is taken.
    // (Only started: nothing waits for the disk.)
    ::sync_file_range(file_.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  // Else a hidden name first, as only a rename replaces atomically.
  if (auto renamed = renameOverTarget(); !renamed) return renameError(renamed.error());
  release();
  return {};
}

util::Result<void> PendingFile::giveMode(mode_t mode) {
  struct stat mine {};
  if (::fstat(file_.fd(), &mine) != 0) {
    return std::unexpected(util::FileError("chmod", target_, errno));
  }
  if ((mine.st_mode & 07777) != mode && ::fchmod(file_.fd(), mode) != 0) {
    return std::unexpected(util::FileError("chmod", target_, errno));
  }
  return {};
}

util::SysResult<void> PendingFile::renameOverTarget() {
  // Closed once the turn is given back (closing one may free it): what the rename
  // replaces, held open through it so the rename doesn't free it (see
  // DirectoryTurn::handOn), and what the store before left for this one.
  util::UniqueFd replaced;
  DirectoryTurn::Left left;
  // Two changes of the directory, so the store takes its turn at it.
  DirectoryTurn turn(*turns_, dirDevice_, dirInode_);
  if (file_.name().empty()) {
    auto named = file_.giveName([this] { return hiddenNameFor(name_); }, kHiddenNameTries);
    if (!named) return named;
  }
  replaced.reset(::openat(dir_.get(), name_.c_str(), O_PATH | O_CLOEXEC));
  // On failure the hidden name stays with the file, which removes it when dropped.
  if (auto renamed = file_.renameOver(dir_.get(), name_); !renamed) return renamed;
  // Nor is the file it puts in place freed by the next store's rename over it.
  left = turn.handOn(file_.releaseFd());
  return {};
}

}  // namespace server
