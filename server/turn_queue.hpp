// A line of threads waiting for one of a few turns, served in order of arrival.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace server {

// `turns` turns, taken and given back under a mutex its owner keeps (one mutex may
// guard many lines). A turn given back goes straight to the first in line, so no
// waiter is passed over by a later arrival. Not movable: waiters point into it.
class TurnQueue {
 public:
  explicit TurnQueue(int turns) : free_(turns) {}
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Takes a turn, asleep in line until one is free; `lock` holds the owner's mutex
  // and holds it again on return.
  void take(std::unique_lock<std::mutex>& lock) {
    if (free_ > 0 && !first_) {
      --free_;
      return;
    }
    Waiter me;
    (last_ ? last_->next : first_) = &me;
    last_ = &me;
    ++waiting_;
    me.wake.wait(lock, [&] { return me.granted; });
  }

  // Gives a turn back, to the first in line if any; the owner's mutex is held.
  void giveBack() {
    Waiter* next = first_;
    if (!next) {
      ++free_;
      return;
    }
    first_ = next->next;
    if (!first_) last_ = nullptr;
    --waiting_;
    next->granted = true;
    // Notified under the lock: the waiter may leave (and its node go) once it sees
    // granted, which it can't before the lock is released.
    next->wake.notify_one();
  }

  std::size_t waiting() const { return waiting_; }

 private:
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
    Waiter* next = nullptr;
  };

  int free_;
  std::size_t waiting_ = 0;
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
};

}  // namespace server
