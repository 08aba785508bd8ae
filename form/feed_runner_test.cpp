/*
 * Drives FeedRunner through sequences of steps and checks, step by step, whether the work went
 * through the hook or ran in place. A fake clock that each step advances itself makes a slow disk
 * without any waiting. A row shares one runner and one pace across its steps, so an early slow
 * append changes where later ones run, and their order matters. The hook only counts and runs the
 * work, so the counter's change across a step tells which path it took.
 */
#include "form/feed_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_awaitable.hpp"

namespace form {
namespace {

using namespace std::chrono_literals;
using testsupport::runAwaitable;

// A hook that runs the work in place and counts it.
Offload countingHook(int& handOffs) {
  return
      [&handOffs](
          std::function<util::Result<void>()> work) -> boost::asio::awaitable<util::Result<void>> {
        // The coroutine reaches the counter through its closure, which the runner's stored hook
        // keeps alive while the call is awaited.
        ++handOffs;
        co_return work();
      };
}

// Which steps of one parse run through the hook: each step takes its time on a
// clock that moves only by the steps, and its outcome comes back either way.
TEST(FormFeedRunnerTest, StepsRunWhereTheirFileWorkBelongs) {
  struct Step {
    FileWork work;
    SpoolPace::Clock::duration takes;
    bool handedOff;
  };
  struct Row {
    std::string name;
    bool hook;
    bool paced;
    // Time from the end of that feed to the row's start; empty means none was noted.
    std::optional<SpoolPace::Clock::duration> slowAgo;  // a slow feed of another parse
    std::vector<Step> steps;
  };
  const std::vector<Row> rows = {
      {"no hook: every step here",
       false,
       true,
       std::nullopt,
       {{FileWork::Create, 0ms, false},
        {FileWork::Append, 20ms, false},
        {FileWork::Append, 0ms, false},
        {FileWork::None, 0ms, false}}},
      {"no pace: every step that may write handed off",
       true,
       false,
       std::nullopt,
       {{FileWork::None, 0ms, false},
        {FileWork::Append, 0ms, true},
        {FileWork::Create, 0ms, true}}},
      {"fast disk: appends here, creations handed off",
       true,
       true,
       std::nullopt,
       {{FileWork::Append, 1ms, false},
        {FileWork::Create, 0ms, true},
        {FileWork::None, 0ms, false},
        {FileWork::Append, 10ms, false},
        {FileWork::Append, 0ms, false}}},
      {"a slow append hands the later ones off",
       true,
       true,
       std::nullopt,
       {{FileWork::Append, 0ms, false},
        {FileWork::Append, 11ms, false},
        {FileWork::Append, 0ms, true},
        {FileWork::None, 0ms, false},
        {FileWork::Append, 0ms, true}}},
      {"the parse that met the slow disk hands off after the pace forgets it",
       true,
       true,
       std::nullopt,
       {{FileWork::Append, 11ms, false},
        {FileWork::Append, 11s, true},
        {FileWork::Append, 0ms, true}}},
      {"slow lately elsewhere: appends handed off from the first",
       true,
       true,
       9s,
       {{FileWork::Append, 0ms, true}, {FileWork::None, 0ms, false}}},
      {"a slow feed is forgotten after 10 s", true, true, 10s, {{FileWork::Append, 0ms, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SpoolPace::Clock::time_point now{std::chrono::hours(1)};
    // A feed must take longer than 10 ms to count as slow: the rows keep a 10 ms append in place,
    // while an 11 ms one hands off the next.
    SpoolPace pace([&] { return now; }, 10ms, 10s);
    // The noted feed lasts 1 s, well over the limit, and ends slowAgo before now: for 9 s it runs
    // from now - 10 s to now - 9 s.
    if (row.slowAgo) pace.noteFeed(now - *row.slowAgo - 1s, now - *row.slowAgo);
    int handOffs = 0;
    FeedRunner runner(row.hook ? countingHook(handOffs) : nullptr, row.paced ? &pace : nullptr);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = row.steps[i];
      const int before = handOffs;
      const std::string outcome = "step " + std::to_string(i);
      auto r = runAwaitable(runner.run(step.work, [&]() -> util::Result<void> {
        now += step.takes;
        // Failing with a text unique to the step shows that its own outcome came back; a lost
        // error would read as success.
        return util::Fail(outcome);
      }));
      EXPECT_EQ(r ? "" : r.error().text(), outcome);
      EXPECT_EQ(handOffs - before, step.handedOff ? 1 : 0);
    }
  }
}

// A removal goes through the hook when there is one, and runs once either way.
TEST(FormFeedRunnerTest, RemovalsGoThroughTheHook) {
  for (const bool withHook : {false, true}) {
    SCOPED_TRACE(withHook ? "hook" : "no hook");
    int handOffs = 0;
    int removals = 0;
    FeedRunner runner(withHook ? countingHook(handOffs) : nullptr, nullptr);
    runAwaitable(runner.remove([&] { ++removals; }));
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(handOffs, withHook ? 1 : 0);
  }
}

}  // namespace
}  // namespace form
