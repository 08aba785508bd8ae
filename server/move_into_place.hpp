// A finished file (a spooled part) made the target by renaming it, so its bytes are
// never written a second time.
#pragma once

#include <string>

#include "server/tree.hpp"
#include "util/error.hpp"

namespace server {

// What moveIntoPlace did with the file it was given.
enum class Placement {
  Moved,      // it is now the target; nothing to copy
  NeedsCopy,  // left where it was (another file system, or it couldn't be moved)
};

// Makes the finished file `fromPath` (open as `fromFd`, such as a spooled part) the
// target by renaming it, when it lies on the file system of the target's directory.
// First gives the same errors as PendingFile::open for the target. The file gets the
// mode a stored file would have (0666 reduced by the umask, or the replaced file's
// bits) before it appears; until then it keeps its own (a spooled part's 0600). On
// NeedsCopy `fromPath` is untouched in name and content (perhaps not in mode), and
// the caller stores through a PendingFile instead. `walked` as for PendingFile::open.
// One change of the directory, so no turn is taken.
util::Result<Placement> moveIntoPlace(const std::string& targetPath, const std::string& fromPath,
                                      int fromFd, const WalkedDirectory* walked = nullptr);

}  // namespace server
