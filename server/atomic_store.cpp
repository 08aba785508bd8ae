#include "server/atomic_store.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "server/directory_turns.hpp"
#include "server/tree.hpp"
#include "util/fd.hpp"
#include "util/new_file.hpp"

namespace server {
namespace {

// The piece size of a copy done in user space.
constexpr std::size_t kCopyPiece = 32768;
// Longest part of the target's name kept in a hidden name, so that "." + part +
// ".upload-XXXXXX" fits the 255-byte limit of one step.
constexpr std::size_t kHiddenNameKeep = 240;
constexpr int kHiddenNameTries = 100;

util::Error openError(const std::string& target, int err) {
  return util::FileError("open", target, err);
}

// The target, checked the way opening it for writing would check it.
struct CheckedTarget {
  int dirFd;                           // O_PATH descriptor of its directory, owned by the caller
  std::string name;                    // its last step
  std::optional<mode_t> existingMode;  // set when a non-directory is already there
};

util::Result<CheckedTarget> checkTarget(const std::string& target, const WalkedDirectory* from) {
  if (target.empty()) return std::unexpected(openError(target, ENOENT));
  if (target.find('\0') != std::string::npos) return std::unexpected(openError(target, EINVAL));
  if (target.size() >= PATH_MAX) return std::unexpected(openError(target, ENAMETOOLONG));

  // The last step is what follows the last slash once trailing slashes are set aside;
  // a trailing slash makes the open a directory's. A directory that can't take a new
  // file is found when the new file is made, before anything is visible.
  std::size_t end = target.find_last_not_of('/');
  if (end == std::string::npos) return std::unexpected(openError(target, EISDIR));
  bool trailingSlash = end + 1 < target.size();
  std::size_t slash = target.rfind('/', end);
  std::size_t dirLength = slash == std::string::npos ? 0 : slash + 1;
  std::string name = target.substr(dirLength, end + 1 - dirLength);

  // Walked step by step like the tree, so a ".." never goes back through a link.
  auto dir = openDirectory(target, dirLength, "open", target, from);
  if (!dir) return std::unexpected(dir.error());
  util::UniqueFd dirFd = std::move(*dir);
  if (trailingSlash) return std::unexpected(openError(target, EISDIR));

  std::optional<mode_t> existingMode;
  struct stat st {};
  if (::fstatat(dirFd.get(), name.c_str(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(openError(target, EISDIR));
    if (::faccessat(dirFd.get(), name.c_str(), W_OK, AT_EACCESS) != 0) {
      return std::unexpected(openError(target, errno));
    }
    existingMode = st.st_mode;
  } else if (errno != ENOENT) {
    return std::unexpected(openError(target, errno));
  }
  return CheckedTarget{dirFd.release(), std::move(name), existingMode};
}

std::string hiddenNameFor(std::string_view name) {
  std::string hidden = ".";
  hidden.append(name.substr(0, kHiddenNameKeep))
      .append(".upload-")
      .append(util::RandomChars(util::kAlphanumerics, 6));
  return hidden;
}

// Makes a new, empty file in dirFd with mode 0666 reduced by the umask; returns errno
// on failure.
std::expected<util::NewFile, int> createNewFile(int dirFd, const std::string& name,
                                                PendingFile::Creation how) {
  auto draw = [&name] { return hiddenNameFor(name); };
  auto made = how == PendingFile::Creation::Unnamed
                  ? util::NewFile::create(dirFd, draw, O_WRONLY, 0666, kHiddenNameTries)
                  : util::NewFile::createNamed(dirFd, draw, O_WRONLY, 0666, kHiddenNameTries);
  if (!made) return std::unexpected(made.error().err);
  return std::move(*made);
}

// The mode a file made in dirFd gets now, learnt by making one (umask and default
// ACLs both apply) rather than by changing the process-wide umask.
std::expected<mode_t, int> newFileMode(int dirFd, const std::string& name) {
  auto probe = createNewFile(dirFd, name, PendingFile::Creation::Unnamed);
  if (!probe) return std::unexpected(probe.error());
  struct stat st {};
  if (::fstat(probe->fd(), &st) != 0) return std::unexpected(errno);
  return st.st_mode & 07777;
}

// A staged file's names: "<spool>/upload-" and ten random characters.
std::string stagedName(const std::string& prefix) {
  return prefix + util::RandomChars(util::kAlphanumerics, 10);
}

// A new file for a store that replaces, made in the spool directory when that lies
// on the target's file system (device `device`): renamed across at commit, it
// changes the target's directory once instead of twice (a hidden name, then the
// rename). Unnamed where asked and possible, else under a fresh name. The spool's
// own failures are not the store's: nullopt then, and the store goes the usual way.
// Sets `prefix` to the start of the file's names there.
std::optional<util::NewFile> createStaged(dev_t device, PendingFile::Creation how,
                                          std::string& prefix) {
  const std::string spool = util::TempDirectory();
  struct stat st {};
  if (::stat(spool.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != device) {
    return std::nullopt;
  }
  prefix = spool;
  if (!prefix.ends_with('/')) prefix += '/';
  prefix += "upload-";
  if (how == PendingFile::Creation::Unnamed) {
    auto unnamed = util::NewFile::createUnnamed(AT_FDCWD, spool, O_RDWR, 0666);
    if (unnamed) return std::move(*unnamed);
  }
  auto named = util::NewFile::createNamed(
      AT_FDCWD, [&prefix] { return stagedName(prefix); }, O_RDWR, 0666, kHiddenNameTries);
  if (named) return std::move(*named);
  return std::nullopt;
}

}  // namespace

PendingFile::PendingFile(DirectoryTurns& turns, std::string target, util::UniqueFd dir,
                         dev_t dirDevice, ino_t dirInode, std::string name, util::NewFile file,
                         std::string stagePrefix)
    : turns_(&turns),
      target_(std::move(target)),
      dir_(std::move(dir)),
      dirDevice_(dirDevice),
      dirInode_(dirInode),
      name_(std::move(name)),
      file_(std::move(file)),
      stagePrefix_(std::move(stagePrefix)) {}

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
    stagePrefix_ = std::move(other.stagePrefix_);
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
  auto checked = checkTarget(targetPath, from);
  if (!checked) return std::unexpected(checked.error());
  util::UniqueFd dirFd(checked->dirFd);
  struct stat dir {};
  if (::fstat(dirFd.get(), &dir) != 0) return std::unexpected(openError(targetPath, errno));
  // A file made in the spool would take the spool's group, not the one a directory
  // with the set-group-ID bit gives its files: such a directory gets its own. And a
  // directory that takes no new file must refuse the store here, as the open, the way
  // making the file beside the target does.
  if (checked->existingMode && !(dir.st_mode & S_ISGID) &&
      ::faccessat(dirFd.get(), ".", W_OK | X_OK, AT_EACCESS) == 0) {
    std::string prefix;
    if (auto staged = createStaged(dir.st_dev, how, prefix)) {
      return PendingFile(turns, std::move(targetPath), std::move(dirFd), dir.st_dev, dir.st_ino,
                         std::move(checked->name), std::move(*staged), std::move(prefix));
    }
  }
  if (how == Creation::HiddenWhenReplacing) {
    how = checked->existingMode ? Creation::HiddenName : Creation::Unnamed;
  }
  // Made under a name, the new file is one of the store's two changes of the directory.
  std::optional<DirectoryTurn> turn;
  if (how == Creation::HiddenName) turn.emplace(turns, dir.st_dev, dir.st_ino);
  auto made = createNewFile(dirFd.get(), checked->name, how);
  turn.reset();
  if (!made) return std::unexpected(openError(targetPath, made.error()));
  return PendingFile(turns, std::move(targetPath), std::move(dirFd), dir.st_dev, dir.st_ino,
                     std::move(checked->name), std::move(*made), {});
}

util::Result<void> PendingFile::write(std::string_view bytes) {
  if (file_.fd() < 0) return std::unexpected(util::FileError("write", target_, EBADF));
  while (!bytes.empty()) {
    ssize_t n = util::RetryOnEintr([&] { return ::write(file_.fd(), bytes.data(), bytes.size()); });
    if (n < 0) return std::unexpected(util::FileError("write", target_, errno));
    // A regular file that takes nothing without an error has no room left.
    if (n == 0) return std::unexpected(util::FileError("write", target_, ENOSPC));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Result<void> PendingFile::copyFrom(int fd, std::int64_t length) {
  if (file_.fd() < 0) return std::unexpected(util::FileError("write", target_, EBADF));
  if (length < 0) return std::unexpected(util::FileError("write", target_, EINVAL));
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
      return std::unexpected(util::FileError("write", target_, errno));
    }
    if (!piece) piece = std::make_unique<char[]>(kCopyPiece);
    want = std::min(want, kCopyPiece);
    ssize_t n = util::RetryOnEintr([&] { return ::pread(fd, piece.get(), want, in); });
    if (n < 0) return std::unexpected(util::FileError("write", target_, errno));
    if (n == 0) return shortData(in);
    if (auto wrote = write({piece.get(), static_cast<std::size_t>(n)}); !wrote) return wrote;
    in += n;
  }
  return {};
}

util::Result<void> PendingFile::commit() {
  if (file_.fd() < 0) return std::unexpected(util::FileError("rename", target_, EBADF));
  auto renameError = [&](int err) {
    return std::unexpected(util::FileError("rename", target_, err));
  };

  struct stat old {};
  bool replacing = ::fstatat(dir_.get(), name_.c_str(), &old, 0) == 0;
  if (!stagePrefix_.empty()) {
    auto moved = commitStaged(replacing, old);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return {};
  }
  // Take the bits of the file being replaced; a new target keeps those it was made with.
  if (replacing && !S_ISDIR(old.st_mode)) {
    if (auto given = giveMode(old.st_mode & 0777); !given) return given;
  }

  // An unnamed file takes the target's name directly when it is free: one change of
  // the directory, and the store is done.
  if (!replacing && file_.name().empty()) {
    int err = file_.linkAs(name_);
    if (err == 0) {
      release();
      return {};
    }
    if (err != EEXIST) return renameError(err);
  }
  if (replacing) {
    // ext4 writes a file renamed over another back within the rename, while it holds
    // the directory; started here, that work is done before the directory is taken.
    // (Only started: nothing waits for the disk.)
    ::sync_file_range(file_.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  // Else a hidden name first, as only a rename replaces atomically: two changes, so
  // the store takes its turn at the directory.
  FreedAfterTurn freed;
  {
    DirectoryTurn turn(*turns_, dirDevice_, dirInode_);
    if (file_.name().empty()) {
      if (int err = file_.giveName([this] { return hiddenNameFor(name_); }, kHiddenNameTries)) {
        return renameError(err);
      }
    }
    // On failure the hidden name stays with the file, which removes it when dropped.
    if (int err = renameInTurn(turn, freed)) return renameError(err);
  }
  release();
  return {};
}

util::Result<void> PendingFile::giveMode(mode_t mode) {
  struct stat mine {};
  if (::fstat(file_.fd(), &mine) != 0)
    return std::unexpected(util::FileError("rename", target_, errno));
  if ((mine.st_mode & 07777) != mode && ::fchmod(file_.fd(), mode) != 0) {
    return std::unexpected(util::FileError("chmod", target_, errno));
  }
  return {};
}

int PendingFile::renameInTurn(DirectoryTurn& turn, FreedAfterTurn& freed) {
  // What the rename replaces is held open through it, so the rename doesn't free it
  // (see DirectoryTurn::handOn); nor the file it puts in place, when the next store's
  // rename replaces that.
  freed.replaced.reset(::openat(dir_.get(), name_.c_str(), O_PATH | O_CLOEXEC));
  int err = file_.renameOver(dir_.get(), name_);
  if (err != 0) return err;
  auto left = turn.handOn(file_.releaseFd());
  freed.before = std::move(left.before);
  freed.placed = std::move(left.placed);
  return 0;
}

util::Result<bool> PendingFile::commitStaged(bool replacing, const struct stat& old) {
  auto renameError = [&](int err) {
    return std::unexpected(util::FileError("rename", target_, err));
  };
  // Made in the spool, the file has the spool's idea of a new file's mode: give it
  // the replaced file's bits, or (the target gone meanwhile) a new file's here.
  std::optional<mode_t> mode;
  if (!replacing) {
    auto fresh = newFileMode(dir_.get(), name_);
    if (!fresh) return renameError(fresh.error());
    mode = *fresh;
  } else if (!S_ISDIR(old.st_mode)) {
    mode = old.st_mode & 0777;
  }
  if (mode) {
    if (auto given = giveMode(*mode); !given) return std::unexpected(given.error());
  }
  int err = 0;
  if (file_.name().empty()) {
    err = file_.giveName([this] { return stagedName(stagePrefix_); }, kHiddenNameTries);
  }
  if (err == 0) {
    // As in commit(): the write-back started before the rename, and turns at the
    // target's directory, which the rename changes (both measured faster staged too).
    if (replacing) ::sync_file_range(file_.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    FreedAfterTurn freed;
    {
      DirectoryTurn turn(*turns_, dirDevice_, dirInode_);
      err = renameInTurn(turn, freed);
    }
    if (err == 0) {
      release();
      return true;
    }
    // On failure the staged name stays with the file, which removes it when dropped.
    if (err != EXDEV) return renameError(err);
  }
  // The spool turned out not to reach the target (another mount of the same file
  // system, say, or no name could be given there): the bytes are copied into a new
  // file beside the target, which is then put in place the usual way.
  util::NewFile staged = std::move(file_);
  stagePrefix_.clear();
  struct stat st {};
  if (::fstat(staged.fd(), &st) != 0) return renameError(errno);
  auto made = createNewFile(dir_.get(), name_, Creation::Unnamed);
  if (!made) return renameError(made.error());
  file_ = std::move(*made);
  if (auto copied = copyFrom(staged.fd(), st.st_size); !copied) {
    return std::unexpected(copied.error());
  }
  return false;
}

util::Result<Placement> moveIntoPlace(const std::string& targetPath, const std::string& fromPath,
                                      int fromFd, const WalkedDirectory* walked) {
  auto checked = checkTarget(targetPath, walked);
  if (!checked) return std::unexpected(checked.error());
  util::UniqueFd dirFd(checked->dirFd);

  struct stat from {};
  struct stat dir {};
  struct stat named {};
  if (::fstat(fromFd, &from) != 0 || ::fstat(dirFd.get(), &dir) != 0) return Placement::NeedsCopy;
  if (from.st_dev != dir.st_dev || !S_ISREG(from.st_mode)) return Placement::NeedsCopy;
  // Rename only the very file we were handed, not whatever the name means now.
  if (::lstat(fromPath.c_str(), &named) != 0 || named.st_dev != from.st_dev ||
      named.st_ino != from.st_ino) {
    return Placement::NeedsCopy;
  }

  mode_t mode = 0;
  if (checked->existingMode) {
    mode = *checked->existingMode & 0777;
  } else {
    auto fresh = newFileMode(dirFd.get(), checked->name);
    if (!fresh) return std::unexpected(openError(targetPath, fresh.error()));
    mode = *fresh;
  }
  if ((from.st_mode & 07777) != mode && ::fchmod(fromFd, mode) != 0) return Placement::NeedsCopy;
  if (::renameat(AT_FDCWD, fromPath.c_str(), dirFd.get(), checked->name.c_str()) != 0) {
    return Placement::NeedsCopy;
  }
  return Placement::Moved;
}

}  // namespace server
