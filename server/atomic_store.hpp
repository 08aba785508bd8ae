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

namespace server {

// A new file, not yet visible under the target's name, in the target's directory
// or, when it replaces a file, in the spool directory ($TMPDIR, else /tmp) if that
// is on the target's file system: renamed across from there, it changes the
// target's directory once instead of twice. Move-only. Until commit() it can be
// filled but nobody sees it; destroyed without a commit it disappears and leaves no
// name behind (a process killed meanwhile can leave a hidden name beside the target,
// or an "upload-XXXXXXXXXX" in the spool, as it leaves its spooled parts there).
// Nothing is synced to disk.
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
  // Stores that change the directory twice (a hidden name, then the rename) take turns
  // at it, a few at a time (server/directory_turns.hpp), and so do renames from the
  // spool; a new name linked once doesn't. A file staged in the spool is unnamed
  // there until the commit for `Unnamed`, named at once otherwise; the spool's own
  // failures never fail a store (it is then made beside the target), and a directory
  // with the set-group-ID bit gets its files made in it, so they take its group.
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
  // bits (0777 part) are kept. Fails with "rename <target>: <reason>" (or "chmod ..."),
  // leaving the target as it was. After success the file is closed and no further
  // write or commit is possible.
  util::Result<void> commit();

 private:
  PendingFile(DirectoryTurns& turns, std::string target, util::UniqueFd dir, dev_t dirDevice,
              ino_t dirInode, std::string name, util::NewFile file, std::string stagePrefix);
  void release() noexcept;
  // Puts a staged file in place: true when done; false when it had to be copied into
  // a new file beside the target instead, which file_ then is.
  util::Result<bool> commitStaged(bool replacing, const struct stat& old);
  // Files closed once the store's turn is given back (closing one may free it).
  struct FreedAfterTurn {
    util::UniqueFd replaced, before, placed;
  };
  // Gives the new file the permission bits `mode` unless it has them. Fails with
  // "rename <target>: ..." when they can't be read, "chmod <target>: ..." when set.
  util::Result<void> giveMode(mode_t mode);
  // Renames file_ over the target during `turn`; 0 or the errno.
  int renameInTurn(DirectoryTurn& turn, FreedAfterTurn& freed);

  DirectoryTurns* turns_;
  std::string target_;
  util::UniqueFd dir_;   // the target's directory, so every later step names the same one
  dev_t dirDevice_ = 0;  // which directory dir_ is, for taking turns at changing it
  ino_t dirInode_ = 0;
  std::string name_;    // the target's last step within dir_
  util::NewFile file_;  // the new file, open for writing; its hidden name, if any, in dir_
  // Set while the new file is staged in the spool directory (file_'s names are paths
  // there, not in dir_): the start of its names.
  std::string stagePrefix_;
};

// What moveIntoPlace did with the file it was given.
enum class Placement {
  Moved,      // it is now the target; nothing to copy
  NeedsCopy,  // left where it was (another file system, or it couldn't be moved)
};

// Makes the finished file `fromPath` (open as `fromFd`, such as a spooled part) the
// target by renaming it, when it lies on the file system of the target's directory, so
// its bytes are never written a second time. First gives the same errors as
// PendingFile::open for the target. The file gets the mode a stored file would have
// (0666 reduced by the umask, or the replaced file's bits) before it appears. On
// needsCopy `fromPath` is untouched in name and content (perhaps not in mode), and the
// caller stores through a PendingFile instead. `walked` as for PendingFile::open.
util::Result<Placement> moveIntoPlace(const std::string& targetPath, const std::string& fromPath,
                                      int fromFd, const WalkedDirectory* walked = nullptr);

}  // namespace server
