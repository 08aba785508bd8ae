#include "server/directory_turns.hpp"

#include <utility>

namespace server {

std::size_t DirectoryTurns::waiting(dev_t device, ino_t inode) const {
  std::lock_guard lock(mutex_);
  auto it = directories_.find(Key{device, inode});
  return it == directories_.end() ? 0 : it->second.line.waiting();
}

std::size_t DirectoryTurns::directories() const {
  std::lock_guard lock(mutex_);
  return directories_.size();
}

DirectoryTurn::DirectoryTurn(DirectoryTurns& turns, dev_t device, ino_t inode)
    : turns_(turns), key_{device, inode} {
  std::unique_lock lock(turns_.mutex_);
  directory_ = &turns_.directories_[key_];
  ++directory_->users;
  directory_->line.take(lock);
}

DirectoryTurn::~DirectoryTurn() {
  // Closed once the lock is released: closing may free the file, which takes time.
  util::UniqueFd quiet;
  std::lock_guard lock(turns_.mutex_);
  directory_->line.giveBack();
  if (--directory_->users == 0) {
    // The last turn back, perhaps from a store that handed nothing on (it only made
    // its file, or its rename failed): nobody is left to take the placed file.
    quiet = std::move(directory_->left);
    turns_.directories_.erase(key_);
  }
}

DirectoryTurn::Left DirectoryTurn::handOn(util::UniqueFd placed) {
  std::lock_guard lock(turns_.mutex_);
  Left back{std::move(directory_->left), {}};
  // This store is one of the users.
  if (directory_->users > 1) {
    directory_->left = std::move(placed);
  } else {
    back.placed = std::move(placed);
  }
  return back;
}

}  // namespace server
