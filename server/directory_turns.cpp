#include "server/directory_turns.hpp"

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace server {
namespace {

// Enough that directories in use at once seldom share a count.
constexpr std::size_t kCounts = 64;

// Free turns of the directories that map here, and the threads waiting, in order of
// arrival. A turn given back goes straight to the first waiter, so none is passed
// over by later arrivals.
class Turns {
 public:
  void take() {
    std::unique_lock lock(mutex_);
    if (free_ > 0 && !first_) {
      --free_;
      return;
    }
    Waiter me;
    (last_ ? last_->next : first_) = &me;
    last_ = &me;
    me.wake.wait(lock, [&] { return me.granted; });
  }

  DirectoryTurn::Left handOn(util::UniqueFd placed) {
    std::lock_guard lock(mutex_);
    DirectoryTurn::Left back{std::move(left_), {}};
    // The caller holds one of the turns taken.
    const bool others = kTurnsPerDirectory - free_ > 1 || first_;
    if (others) {
      left_ = std::move(placed);
    } else {
      back.placed = std::move(placed);
    }
    return back;
  }

  void giveBack() {
    // Closed once the lock is released: closing may free the file, which takes time.
    util::UniqueFd quiet;
    std::lock_guard lock(mutex_);
    Waiter* next = first_;
    if (!next) {
      // The last turn back, from a store that handed nothing on (it only made its
      // file, or its rename failed): nobody is left to take the placed file.
      if (++free_ == kTurnsPerDirectory) quiet = std::move(left_);
      return;
    }
    first_ = next->next;
    if (!first_) last_ = nullptr;
    next->granted = true;
    // Notified under the lock: the waiter may leave (and its node go) once it sees
    // granted, which it can't before the lock is released.
    next->wake.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
    Waiter* next = nullptr;
  };

  std::mutex mutex_;
  int free_ = kTurnsPerDirectory;
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  util::UniqueFd left_;  // the file the last store placed, open for the next one
};

Turns& turnsFor(std::size_t count) {
  static std::array<Turns, kCounts> all;
  return all[count];
}

}  // namespace

DirectoryTurn::DirectoryTurn(dev_t device, ino_t inode)
    : count_((std::hash<ino_t>{}(inode) ^ (std::hash<dev_t>{}(device)*0x9E3779B97F4A7C15u)) %
             kCounts) {
  turnsFor(count_).take();
}

DirectoryTurn::~DirectoryTurn() { turnsFor(count_).giveBack(); }

DirectoryTurn::Left DirectoryTurn::handOn(util::UniqueFd placed) {
  return turnsFor(count_).handOn(std::move(placed));
}

}  // namespace server
