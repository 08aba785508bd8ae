#include "server/directory_turns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

// A directory's turns are all taken: the next one waits until one is given back,
// while another directory is changed meanwhile.
TEST(DirectoryTurns, TurnsAreBoundedPerDirectory) {
  constexpr dev_t kDevice = 1;
  constexpr ino_t kBusy = 100, kOther = 101;
  std::vector<std::optional<DirectoryTurn>> held(kTurnsPerDirectory);
  for (auto& turn : held) turn.emplace(kDevice, kBusy);

  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    DirectoryTurn turn(kDevice, kBusy);
    entered = true;
  });
  { DirectoryTurn other(kDevice, kOther); }  // would hang if it shared the busy count
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered.load()) << "more turns than allowed in one directory";
  held.back().reset();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

// Many threads taking turns at one directory: never more inside than allowed.
TEST(DirectoryTurns, ManyThreadsNeverExceedTheBound) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4 * kTurnsPerDirectory; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        DirectoryTurn turn(7, 7);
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
}

// A placed file stays open for the next store only while one is there: the store
// alone gets its own back, so nothing stays open once the directory is quiet.
TEST(DirectoryTurns, PlacedFileIsHandedOnOnlyToAStoreThatIsThere) {
  constexpr dev_t kDevice = 2;
  constexpr ino_t kDir = 200;
  auto open = [] { return util::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };

  util::UniqueFd first = open();
  const int firstFd = first.get();
  {
    DirectoryTurn alone(kDevice, kDir);
    auto left = alone.handOn(std::move(first));
    EXPECT_FALSE(left.before);
    EXPECT_EQ(left.placed.get(), firstFd);
  }

  std::optional<DirectoryTurn> a(std::in_place, kDevice, kDir);
  std::optional<DirectoryTurn> b(std::in_place, kDevice, kDir);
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
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  util::UniqueFd readEnd(ends[0]);
  std::optional<DirectoryTurn> a(std::in_place, kDevice, kDir);
  std::optional<DirectoryTurn> b(std::in_place, kDevice, kDir);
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
