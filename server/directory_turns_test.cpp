#include "server/directory_turns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, a minute at most (a loaded machine can be slow to start
// a thread); true when it came.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

auto openNull() { return util::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// A directory's turns are all taken: the next one waits until one is given back,
// while another directory is changed meanwhile.
TEST(DirectoryTurns, TurnsAreBoundedPerDirectory) {
  constexpr dev_t kDevice = 1;
  constexpr ino_t kBusy = 100, kOther = 101;
  DirectoryTurns turns;
  std::vector<std::optional<DirectoryTurn>> held(kTurnsPerDirectory);
  for (auto& turn : held) turn.emplace(turns, kDevice, kBusy);

  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    DirectoryTurn turn(turns, kDevice, kBusy);
    entered = true;
  });
  { DirectoryTurn other(turns, kDevice, kOther); }  // would hang if it shared the busy line
  ASSERT_TRUE(eventually([&] { return turns.waiting(kDevice, kBusy) == 1; }));
  EXPECT_FALSE(entered.load()) << "more turns than allowed in one directory";
  held.back().reset();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

// Many threads taking turns at one directory: never more inside than allowed.
TEST(DirectoryTurns, ManyThreadsNeverExceedTheBound) {
  DirectoryTurns turns;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4 * kTurnsPerDirectory; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        DirectoryTurn turn(turns, 7, 7);
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(100us);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kTurnsPerDirectory);
  EXPECT_GE(most.load(), 2) << "turns were not taken at once at all";
  EXPECT_EQ(turns.directories(), 0u) << "a quiet directory is forgotten";
}

// Waiters get their turns in the order they came, however many came after them.
TEST(DirectoryTurns, WaitersAreServedFirstComeFirstServed) {
  constexpr dev_t kDevice = 4;
  constexpr ino_t kDir = 400;
  constexpr int kWaiters = 6;
  DirectoryTurns turns;
  std::vector<std::optional<DirectoryTurn>> held(kTurnsPerDirectory);
  for (auto& turn : held) turn.emplace(turns, kDevice, kDir);

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each joins the line only once the one before it is in it.
    waiters.emplace_back([&, i] {
      DirectoryTurn turn(turns, kDevice, kDir);
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    ASSERT_TRUE(eventually([&] { return turns.waiting(kDevice, kDir) == std::size_t(i) + 1; }));
  }
  // One turn back: the waiters pass it on one at a time, in their order.
  held.back().reset();
  ASSERT_TRUE(eventually([&] { return turns.waiting(kDevice, kDir) == 0; }));
  for (auto& t : waiters) t.join();
  held.front().reset();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// Directories are told apart by their identity, whatever it hashes to: no store is
// handed the file placed in another directory, nor waits in its line.
TEST(DirectoryTurns, UnrelatedDirectoriesNeverShareAHandOn) {
  DirectoryTurns turns;
  // Many directories at once, on two devices with the same inode numbers.
  constexpr int kDirectories = 200;
  std::vector<std::optional<DirectoryTurn>> first(kDirectories), second(kDirectories);
  for (int d = 0; d < kDirectories; ++d) {
    first[d].emplace(turns, dev_t(1 + d % 2), ino_t(d / 2));
    second[d].emplace(turns, dev_t(1 + d % 2), ino_t(d / 2));
  }
  EXPECT_EQ(turns.directories(), std::size_t(kDirectories));
  for (int d = 0; d < kDirectories; ++d) {
    SCOPED_TRACE(d);
    auto left = first[d]->handOn(openNull());
    EXPECT_FALSE(left.before) << "handed a file placed in another directory";
    EXPECT_FALSE(left.placed) << "the other store here takes it";
    EXPECT_EQ(turns.waiting(dev_t(1 + d % 2), ino_t(d / 2)), 0u);
  }
  for (int d = 0; d < kDirectories; ++d) {
    SCOPED_TRACE(d);
    first[d].reset();
    auto left = second[d]->handOn(openNull());
    EXPECT_TRUE(left.before) << "the file the store before placed here";
    EXPECT_TRUE(left.placed) << "nobody left here to hand it on to";
    second[d].reset();
  }
  EXPECT_EQ(turns.directories(), 0u);
}

// A placed file stays open for the next store only while one is there: the store
// alone gets its own back, so nothing stays open once the directory is quiet.
TEST(DirectoryTurns, PlacedFileIsHandedOnOnlyToAStoreThatIsThere) {
  constexpr dev_t kDevice = 2;
  constexpr ino_t kDir = 200;
  DirectoryTurns turns;
  auto open = openNull;

  util::UniqueFd first = open();
  const int firstFd = first.get();
  {
    DirectoryTurn alone(turns, kDevice, kDir);
    auto left = alone.handOn(std::move(first));
    EXPECT_FALSE(left.before);
    EXPECT_EQ(left.placed.get(), firstFd);
  }

  std::optional<DirectoryTurn> a(std::in_place, turns, kDevice, kDir);
  std::optional<DirectoryTurn> b(std::in_place, turns, kDevice, kDir);
  util::UniqueFd second = open();
  const int secondFd = second.get();
  auto fromA = a->handOn(std::move(second));
  EXPECT_FALSE(fromA.before);
  EXPECT_FALSE(fromA.placed) << "kept by the caller while another store holds a turn";
  a.reset();
  auto fromB = b->handOn(open());
  EXPECT_EQ(fromB.before.get(), secondFd);
  EXPECT_TRUE(fromB.placed) << "nobody left to hand it on to";
}

// A placed file kept for the next store is closed when that store gives its turn
// back without handing anything on (it only made its file, or its rename failed).
TEST(DirectoryTurns, KeptFileIsClosedOnceTheDirectoryIsQuiet) {
  constexpr dev_t kDevice = 3;
  constexpr ino_t kDir = 300;
  DirectoryTurns turns;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  util::UniqueFd readEnd(ends[0]);
  std::optional<DirectoryTurn> a(std::in_place, turns, kDevice, kDir);
  std::optional<DirectoryTurn> b(std::in_place, turns, kDevice, kDir);
  auto fromA = a->handOn(util::UniqueFd(ends[1]));
  ASSERT_FALSE(fromA.placed);
  a.reset();
  char c;
  EXPECT_EQ(::read(readEnd.get(), &c, 1), -1) << "still kept for b";
  b.reset();
  EXPECT_EQ(::read(readEnd.get(), &c, 1), 0) << "the write end was closed";
}

}  // namespace
}  // namespace server
