// The storage tree: where uploads land below the storage root, how their paths are
// formed and confined to the root, and how the directory of an upload is made.
//
// Paths are walked one step at a time relative to directory descriptors, never
// handed whole to the system: a step's name is checked and then used through the
// very descriptor it was checked on, and a ".." step goes back only from a directory
// that was not reached through a symbolic link, so what the lexical confinement
// judges is where the walk goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace server {

// The directory every upload lands below, relative to the working directory and
// resolved afresh at each use. Nothing makes it at start-up.
inline constexpr std::string_view kStorageRoot = "./test/";

// The console line written when relativePath or filename would lead outside the root.
inline constexpr std::string_view kOutsideRootRefusal =
    "upload refused: relativePath and filename must stay inside the storage root";

// True when both the directory of the upload (root + relativePath) and the target
// path (root + relativePath + "/" + filename) stay inside the root. Each is resolved
// lexically from the root onwards: "." and empty steps are dropped and ".." removes
// the step before it. A ".." with no step of its own left to remove would climb above
// the root, and that makes the pair outside even if later steps come back in
// (relativePath "../test/x" is outside). Resolving to the root itself is inside.
// Looks at no file.
bool insideStorageRoot(std::string_view relativePath, std::string_view filename);

// True when a ".." step of `target` would go back from a directory that an earlier
// step reached through a symbolic link ("in/.." or "in/../x" where "in" is a link):
// there the file system and the lexical confinement disagree on where the path
// leads, so such an upload is refused like one outside the root. Looks at what
// exists now and makes nothing; steps that don't exist yet are no links.
bool climbsBackThroughSymlink(std::string_view target);

// The storage root, relativePath, "/" and filename, joined without any other change.
std::string targetPath(std::string_view relativePath, std::string_view filename);

// The error opening the target would give for a name too long, found before anything
// is made: "open <target>: file name too long" when a step of filename is longer
// than NAME_MAX or the whole target reaches PATH_MAX. Success when the target fits,
// and also when the directory of the upload itself doesn't, which
// createDirIfNotExist reports.
util::Result<void> targetNameFits(std::string_view relativePath, std::string_view filename);

// A directory a walk of the tree reached, open as a base of *at() calls, with the
// path it was reached by and whether each level on the way was a symbolic link: a
// later walk goes on from it instead of walking that path again. Move-only.
class WalkedDirectory {
 public:
  WalkedDirectory(util::UniqueFd fd, std::string path, std::vector<bool> viaLink)
      : fd_(std::move(fd)), path_(std::move(path)), viaLink_(std::move(viaLink)) {}

  int fd() const noexcept { return fd_.get(); }
  // The path walked, as given.
  const std::string& path() const noexcept { return path_; }
  const std::vector<bool>& viaLink() const noexcept { return viaLink_; }

 private:
  util::UniqueFd fd_;
  std::string path_;
  std::vector<bool> viaLink_;
};

// Makes root + relativePath and every missing directory above it, top down, each with
// mode 0777 reduced by the umask. An existing directory (made earlier or at this moment
// by another request) is success. Fails with "mkdir <path>: <reason>" for the step that
// failed, where <path> is that step's path as it was given; a file in the way reads
// "mkdir <path of that file>: not a directory". A step holding a NUL byte never reaches
// the system and fails with "invalid argument", the raw NUL kept in the text.
// Directories made before a failure stay. A step longer than NAME_MAX, or a path that
// reaches PATH_MAX, fails with "file name too long" for that step before anything is
// made. A ".." after a symbolic link fails with "too many levels of symbolic links"
// (climbsBackThroughSymlink refuses those earlier; this is the walk's own guard).
// Gives the directory made, for the store to go on from.
util::Result<WalkedDirectory> createDirIfNotExist(std::string_view relativePath);

// The directory named by the first `length` bytes of `path` (all its steps, each one a
// directory), opened for use as a base of *at() calls, walked like createDirIfNotExist
// but making nothing. When `from` is given and `path` goes on from the path it was
// reached by (from->path(), then a slash), only the steps after it are walked, from
// it: on a network file system each step is a round trip. Fails with `op`, a space,
// `errorPath`, ": " and the reason of the step that failed ("open ./test/a/x: no such
// file or directory" for a missing a).
util::Result<util::UniqueFd> openDirectory(std::string_view path, std::size_t length,
                                           std::string_view op, std::string_view errorPath,
                                           const WalkedDirectory* from = nullptr);

}  // namespace server
