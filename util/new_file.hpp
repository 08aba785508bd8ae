// New files that nobody else sees until their owner gives them the name they
// keep. Each is made with no name at all where the file system can (gone by
// itself once closed, even if the process dies), or under a fresh random name
// that is removed when its owner lets go of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/sys_result.hpp"

namespace util {

inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `count` characters drawn at random from `alphabet`, for names that no other
// request or process is likely to draw at the same time.
std::string RandomChars(std::string_view alphabet, std::size_t count);

// Where temporary files go: $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDirectory();

// Why a new file couldn't be made: the system's failure, and the last name tried
// (empty when none was).
struct NewFileFailure {
  SysError err;
  std::string name;
};

// A new file open for `access` (O_RDWR or O_WRONLY), with a name relative to one
// directory descriptor (AT_FDCWD for paths), or none. Move-only. Destroyed while
// it still has its temporary name, that name is removed; the file is closed.
class NewFile {
 public:
  // Draws a candidate name, relative to the directory descriptor the file was made
  // with; called again while the names it draws are taken.
  using NameDraw = std::function<std::string()>;

  NewFile() = default;

  // A file with no name in the directory `where` (relative to dirFd), which must
  // outlive the file; fails with the open's errno.
  static std::expected<NewFile, NewFileFailure> createUnnamed(int dirFd, const std::string& where,
                                                              int access, mode_t mode);

  // A file made exclusively under a name drawn by `draw`, drawing again while a
  // name is taken, `tries` names at most (then EEXIST).
  static std::expected<NewFile, NewFileFailure> createNamed(int dirFd, const NameDraw& draw,
                                                            int access, mode_t mode, int tries);

  // Unnamed in dirFd itself when its file system can make such files (not when
  // the kernel or file system lacks them), else as createNamed().
  static std::expected<NewFile, NewFileFailure> create(int dirFd, const NameDraw& draw, int access,
                                                       mode_t mode, int tries);

  // Gives an unnamed file a temporary name drawn by `draw` (`tries` at most),
  // keeping its content and offset. Fails with EEXIST when every name drawn was
  // taken, EINVAL when the file has a name, others where the link can't be made
  // (e.g. without /proc).
  SysResult<void> giveName(const NameDraw& draw, int tries);

  // Gives an unnamed file the lasting name `name`, which is never removed by this
  // object. Fails with EEXIST when the name is taken.
  SysResult<void> linkAs(const std::string& name);

  // Renames a named file over `name` in the same directory, replacing what is there
  // in one step; the name is then lasting. On failure the temporary name stays, and
  // is removed as usual.
  SysResult<void> renameOver(const std::string& name) { return renameOver(dirFd_, name); }

  // The same into the directory `toDirFd` (EXDEV when it is on another mount).
  SysResult<void> renameOver(int toDirFd, const std::string& name);

  // Forgets the temporary name without removing it: the owner keeps the file there.
  void keep() noexcept { name_.clear(); }

  // Gives up the file once it has its lasting name: its descriptor, now the caller's.
  UniqueFd releaseFd() noexcept {
    name_.clear();
    return std::move(fd_);
  }

  int fd() const noexcept { return fd_.get(); }
  // The temporary name, relative to the directory descriptor; empty when none.
  const std::string& name() const noexcept { return name_; }

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { drop(); }

 private:
  NewFile(int dirFd, UniqueFd fd, std::string name)
      : dirFd_(dirFd), fd_(std::move(fd)), name_(std::move(name)) {}
  void drop() noexcept;

  int dirFd_ = -1;  // not owned
  UniqueFd fd_;
  std::string name_;
};

}  // namespace util
