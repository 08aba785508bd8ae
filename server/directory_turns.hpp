// Turns at changing a directory's entries. The kernel lets one change of a
// directory's entries (a create, a link, a rename) in at a time; when many threads
// queue at that lock they spin on it and wake one another, and the directory then
// changes far more slowly than when a few take turns. So a store lets only a few
// threads at a time change one directory, and the rest wait in that directory's
// line, asleep, first come first served.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "server/turn_queue.hpp"
#include "util/fd.hpp"

namespace server {

// How many threads may change one directory at a time: one holds the directory,
// one is ready to take it next (the kernel lets one change in at a time anyway).
inline constexpr int kTurnsPerDirectory = 2;

// The turns of every directory that stores are changing at the moment, each known by
// its identity (device, inode): two directories never share a line, nor the file
// one store hands on to the next. A directory is forgotten once nobody holds or
// waits for a turn there. Every turn must be given back before this goes.
class DirectoryTurns {
 public:
  DirectoryTurns() = default;
  DirectoryTurns(const DirectoryTurns&) = delete;
  DirectoryTurns& operator=(const DirectoryTurns&) = delete;

  // How many threads wait for a turn at the directory now.
  std::size_t waiting(dev_t device, ino_t inode) const;
  // How many directories are known now (held or waited for).
  std::size_t directories() const;

 private:
  friend class DirectoryTurn;
  struct Key {
    dev_t device;
    ino_t inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<ino_t>{}(k.inode) ^ (std::hash<dev_t>{}(k.device) * 0x9E3779B97F4A7C15u);
    }
  };
  struct Directory {
    TurnQueue line{kTurnsPerDirectory};
    int users = 0;        // holding a turn or waiting for one
    util::UniqueFd left;  // the file the last store placed, open for the next one
  };

  mutable std::mutex mutex_;
  std::unordered_map<Key, Directory, KeyHash> directories_;
};

// A turn at changing the directory (device, inode), held while it lives; making one
// waits until a turn there is free.
class DirectoryTurn {
 public:
  DirectoryTurn(DirectoryTurns& turns, dev_t device, ino_t inode);
  ~DirectoryTurn();
  DirectoryTurn(const DirectoryTurn&) = delete;
  DirectoryTurn& operator=(const DirectoryTurn&) = delete;

  // What a store holding this turn hands on once its rename put the file `placed`
  // in place. ext4 frees a file that a rename replaces inside the rename, under the
  // directory's lock (with the discard option waiting for the disk) unless someone
  // still has it open; so while another store holds or waits for a turn at this
  // directory, `placed` stays open for it, and what the store before left is handed
  // back. The caller closes what it gets back after giving the turn back: the file
  // the store before left, and `placed` itself when nobody else is there (so nothing
  // stays open once the directory is quiet).
  struct Left {
    util::UniqueFd before;
    util::UniqueFd placed;
  };
  Left handOn(util::UniqueFd placed);

 private:
  DirectoryTurns& turns_;
  DirectoryTurns::Key key_;
  DirectoryTurns::Directory* directory_;  // stays in the map while this turn lives
};

}  // namespace server
