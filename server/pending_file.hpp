// Storing an upload's bytes at its target path so that the target is always either
// the old file or one whole upload: a new file is filled unseen beside the target
// and only then put in its place in one step.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "server/directory_turns.hpp"
#include "server/tree.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/new_file.hpp"
#include "util/sys_result.hpp"

namespace server {

// A new file in the target's directory, not yet visible under the target's name.
// Move-only. Until commit() it can be filled but nobody sees it; destroyed without a
// commit it disappears and leaves no name behind (a process killed meanwhile can
// leave a hidden name beside the target, as it leaves its spooled parts in the
// spool). Nothing is synced to disk.
class PendingFile {
 public:
  // How the new file is made. `Unnamed` has no name at all until commit (gone by itself
  // if the process dies), and falls back to `HiddenName` on a file system that can't do
  // that. `HiddenName` is a unique ".<name>.upload-XXXXXX" beside the target, made
  // exclusively; asking for it directly serves file systems known to lack the first.
  // `HiddenWhenReplacing` is `HiddenName` when the target is already there and
  // `Unnamed` when not: a store that replaces needs a hidden name for its rename
  // anyway, and making the file under it spares a link. It suits content that is all
  // at hand, written at once, since until the commit a name shows (and would stay if
  // the process died in between).
  //
  // A store that changes the directory twice (a hidden name made, then renamed over
  // the target) takes its turns at the directory for both changes, a few stores at a
  // time (server/directory_turns.hpp); a new name linked once takes none.
  enum class Creation { Unnamed, HiddenName, HiddenWhenReplacing };

  // Opens `targetPath` for a store. Every error that opening the target for writing
  // (creating it when missing) would give is found first and returned with the same
  // text, "open <targetPath>: <reason>": a path ending in '/' or naming a directory
  // gives "is a directory"; a missing directory on the way "no such file or directory";
  // a file on the way "not a directory"; an existing target that can't be written, or a
  // directory where a file can't be made, "permission denied" (or "read-only file
  // system"); an over-long name "file name too long"; a NUL in the path "invalid
  // argument" (raw NUL kept in the text) without any system call; an empty path "no
  // such file or directory". On failure nothing visible is created.
  // `turns` are where the store waits for its turns at the target's directory; they
  // must outlive the file. `from`, a directory the target's path goes through (the
  // one createDirIfNotExist made), spares walking that far again.
  static util::Result<PendingFile> open(DirectoryTurns& turns, std::string targetPath,
                                        Creation how = Creation::Unnamed,
                                        const WalkedDirectory* from = nullptr);

  PendingFile(PendingFile&& other) noexcept = default;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Not committed: the new file is removed (hidden name) or simply dropped (unnamed).
  ~PendingFile() { release(); }

  // The path this file will take on commit, as given to open().
  const std::string& targetPath() const noexcept { return target_; }

  // Appends all of `bytes`, retrying short writes. Fails with "write <target>: <reason>".
  util::Result<void> write(std::string_view bytes);

  // Appends the first `length` bytes of `fd`, read from its offset 0 without moving
  // fd's own offset: in the kernel where it can, else in pieces of at most 32,768
  // bytes. Fails with "write <target>: <reason>" for a read or write failure, and with
  // "write <target>: data ended after N of M bytes" when fd holds fewer than `length`.
  util::Result<void> copyFrom(int fd, std::int64_t length);

  // Puts the new file in place of the target in one atomic step, replacing what was
  // there. A new target gets 0666 reduced by the umask; a replaced file's permission
  // bits (0777 part) are kept. Fails with "rename <target>: <reason>" (or "chmod ..."
  // when the new file's bits can't be read or set), leaving the target as it was. After success the
  // file is closed and no further write or commit is possible.
  util::Result<void> commit();

 private:
  PendingFile(DirectoryTurns& turns, std::string target, util::UniqueFd dir, dev_t dirDevice,
              ino_t dirInode, std::string name, util::NewFile file);
  void release() noexcept;
  util::SysResult<void> writeAll(std::string_view bytes);
  // Gives the new file the permission bits `mode` unless it has them.
  util::Result<void> giveMode(mode_t mode);
  // Gives the new file a hidden name and renames it over the target, in a turn.
  util::SysResult<void> renameOverTarget();

  DirectoryTurns* turns_;
  std::string target_;
  util::UniqueFd dir_;   // the target's directory, so every later step names the same one
  dev_t dirDevice_ = 0;  // which directory dir_ is, for taking turns at changing it
  ino_t dirInode_ = 0;
  std::string name_;    // the target's last step within dir_
  util::NewFile file_;  // the new file, open for writing; its hidden name, if any, in dir_
};

}  // namespace server
