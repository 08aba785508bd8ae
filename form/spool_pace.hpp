// How fast the spool disk has been answering lately, by which the feed runner
// keeps spool writes on the parse's own thread while it is fast and hands them to
// the offload hook once it is slow (FeedRunner).
// Whoever owns the spool directory keeps one for it and hands it to each form
// (FormLimits::pace), so what one request learns of the disk the next one knows.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>

namespace form {

class SpoolPace {
 public:
  using Clock = std::chrono::steady_clock;
  // A feed writes at most a read's worth (1 MiB) into the page cache, well under a
  // millisecond on a healthy disk; 10 ms means the kernel is holding writers back
  // (dirty-page throttling) or the device is stalled, and the other connections
  // of the loop would wait as long.
  static constexpr std::chrono::milliseconds kSlowFeed{10};
  // Throttling lasts while the dirty pages drain, seconds at least: for this long
  // after a slow feed every request hands its writes off from the start, instead
  // of each paying one slow write on the loop.
  static constexpr std::chrono::seconds kRemembered{10};

  explicit SpoolPace(std::function<Clock::time_point()> now = Clock::now,
                     Clock::duration slowFeed = kSlowFeed, Clock::duration remembered = kRemembered)
      : now_(std::move(now)), slowFeed_(slowFeed), remembered_(remembered) {}

  Clock::time_point now() const { return now_(); }

  // Whether a feed that began at `start` and ended at `end` was slow; a slow one
  // is remembered for kRemembered from `end`.
  bool noteFeed(Clock::time_point start, Clock::time_point end) {
    if (end - start <= slowFeed_) return false;
    slowAt_.store(end.time_since_epoch().count(), std::memory_order_relaxed);
    return true;
  }

  // Whether some feed was slow within kRemembered before `at`.
  bool slowRecently(Clock::time_point at) const {
    const auto slow = slowAt_.load(std::memory_order_relaxed);
    return slow != kNever && at.time_since_epoch() - Clock::duration(slow) < remembered_;
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();

  std::function<Clock::time_point()> now_;
  Clock::duration slowFeed_;
  Clock::duration remembered_;
  std::atomic<Clock::rep> slowAt_{kNever};
};

}  // namespace form
