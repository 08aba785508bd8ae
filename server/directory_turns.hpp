// Turns at changing a directory's entries. The kernel lets one change of a
// directory's entries (a create, a link, a rename) in at a time; when many threads
// queue at that lock they spin on it and wake one another, and the directory then
// changes far more slowly than when a few take turns. So a store lets only a few
// threads at a time change one directory, and the rest wait here, asleep, first
// come first served.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "util/fd.hpp"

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

  // What a store holding this turn hands on once its rename put the file `placed`
  // in place. ext4 frees a file that a rename replaces inside the rename, under the
  // directory's lock (with the discard option waiting for the disk) unless someone
  // still has it open; so while another store holds or waits for a turn here,
  // `placed` stays open for it, and what the store before left is handed back. The
  // caller closes what it gets back after giving the turn back: the file the store
  // before left, and `placed` itself when nobody else is here (so nothing stays open
  // once the directory is quiet).
  struct Left {
    util::UniqueFd before;
    util::UniqueFd placed;
  };
  Left handOn(util::UniqueFd placed);

 private:
  std::size_t count_;
};

}  // namespace server
