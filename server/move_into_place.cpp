/*
 * Checks the target, then the source, sets the mode and renames. A bad target or a failed mode
 * lookup is an error; trouble with the source or the rename only means NeedsCopy.
 */
#include "server/move_into_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/store_target.hpp"

namespace server {

util::Result<Placement> moveIntoPlace(const std::string& targetPath, const std::string& fromPath,
                                      int fromFd, const WalkedDirectory* walked) {
  auto checked = checkStoreTarget(targetPath, walked);
  if (!checked) return std::unexpected(checked.error());

  struct stat from {};
  struct stat named {};
  if (::fstat(fromFd, &from) != 0) return Placement::NeedsCopy;
  // A rename cannot cross file systems, so the devices must match.
  if (from.st_dev != checked->dirStat.st_dev || !S_ISREG(from.st_mode)) {
    return Placement::NeedsCopy;
  }
  // Rename only the very file we were handed, not whatever the name means now.
  if (::lstat(fromPath.c_str(), &named) != 0 || named.st_dev != from.st_dev ||
      named.st_ino != from.st_ino) {
    return Placement::NeedsCopy;
  }

  mode_t mode = 0;
  if (checked->existingMode) {
    mode = *checked->existingMode & 0777;
  } else {
    auto fresh = newFileMode(checked->dir.get(), checked->name);
    if (!fresh) return std::unexpected(util::FileError("open", targetPath, fresh.error()));
    mode = *fresh;
  }
  // Done before the rename so the target appears with its final mode: a 0600 source becomes 0644
  // first if that is wanted.
  if ((from.st_mode & 07777) != mode && ::fchmod(fromFd, mode) != 0) return Placement::NeedsCopy;
  // Going through the checked directory's descriptor keeps the rename there even if its path
  // changes meanwhile.
  if (::renameat(AT_FDCWD, fromPath.c_str(), checked->dir.get(), checked->name.c_str()) != 0) {
    return Placement::NeedsCopy;
  }
  return Placement::Moved;
}

}  // namespace server
