// The target of a store, checked before anything is made for it, and the files
// made beside it: what the pending file and the move of a spooled part share.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/tree.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/new_file.hpp"
#include "util/sys_result.hpp"

namespace server {

// Hidden names drawn for one new file before giving up.
inline constexpr int kHiddenNameTries = 100;

// The target, checked the way opening it for writing would check it.
struct StoreTarget {
  util::UniqueFd dir;                  // O_PATH descriptor of its directory
  struct stat dirStat;                 // that directory's
  std::string name;                    // its last step
  std::optional<mode_t> existingMode;  // set when a non-directory is already there
};

// Finds every error that opening `target` for writing (creating it when missing)
// would give, with the same text "open <target>: <reason>" (see PendingFile::open),
// walking from `from` when the path goes through it.
util::Result<StoreTarget> checkStoreTarget(const std::string& target, const WalkedDirectory* from);

// A unique ".<name>.upload-XXXXXX", never shown as the target.
std::string hiddenNameFor(std::string_view name);

// Makes a new, empty file for writing in dirFd with mode 0666 reduced by the umask:
// unnamed where the file system can (or `named`), else under a hidden name.
util::SysResult<util::NewFile> createBeside(int dirFd, const std::string& name, bool named);

// The mode a file made in dirFd gets now, learnt by making one (umask and default
// ACLs both apply) rather than by changing the process-wide umask.
util::SysResult<mode_t> newFileMode(int dirFd, const std::string& name);

}  // namespace server
