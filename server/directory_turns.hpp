// Turns at changing a directory's entries. The kernel lets one change of a
// directory's entries (a create, a link, a rename) in at a time; when many threads
// queue at that lock they spin on it and wake one another, and the directory then
// changes far more slowly than when a few take turns. So a store lets only a few
// threads at a time change one directory, and the rest wait here, asleep, first
// come first served.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace server {

// How many threads may change one directory at a time: one holds the directory,
// one is ready to take it next (the kernel lets one change in at a time anyway).
inline constexpr int kTurnsPerDirectory = 2;

// A turn at changing the directory (device, inode), held while it lives; making one
// waits until a turn is free. Directories may share their count of turns: a fixed
// number of counts stands for all of them, chosen by the directory's identity.
class DirectoryTurn {
 public:
  DirectoryTurn(dev_t device, ino_t inode);
  ~DirectoryTurn();
  DirectoryTurn(const DirectoryTurn&) = delete;
  DirectoryTurn& operator=(const DirectoryTurn&) = delete;

 private:
  std::size_t count_;
};

}  // namespace server
