#include "util/per_second.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace util {
namespace {

thread_local int calls = 0;

std::string counted(std::time_t now) {
  ++calls;
  return std::to_string(now) + "#" + std::to_string(calls);
}

TEST(UtilOncePerSecond, MadeOnceEachSecondOnEachThread) {
  EXPECT_EQ(OncePerSecond<counted>(100), "100#1");
  EXPECT_EQ(OncePerSecond<counted>(100), "100#1");
  EXPECT_EQ(OncePerSecond<counted>(101), "101#2");
  EXPECT_EQ(OncePerSecond<counted>(100), "100#3");
  // Another thread keeps its own text, so none is shared without a lock.
  std::string other;
  std::thread([&] { other = OncePerSecond<counted>(101); }).join();
  EXPECT_EQ(other, "101#1");
  EXPECT_EQ(OncePerSecond<counted>(100), "100#3");
}

}  // namespace
}  // namespace util
