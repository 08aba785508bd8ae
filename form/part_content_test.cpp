#include "form/part_content.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"

namespace form {
namespace {

class FormPartContentTest : public testsupport::TmpdirTest {};

constexpr std::int64_t kMiB = PartContent::kHeldInMemory;

// What nextWork foresees is what the appends then do, by the same rule: no file
// touched for None, only the file the content was in for Append. Where the RAM
// budget is near its end it foresees file work the appends may not need, never
// the other way round.
TEST_F(FormPartContentTest, NextWorkForeseesWhatTheAppendsDo) {
  using Held = PartContent::Held;
  struct Row {
    std::string name;
    std::int64_t allowance;
    std::vector<std::int64_t> before;    // appended first
    std::vector<std::int64_t> upcoming;  // foreseen, then appended and completed
    FileWork work;
    Held held;  // after completing
    std::optional<std::int64_t> ram = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"small, in memory", 32 * kMiB, {}, {1000, 24}, FileWork::None, Held::Memory},
      {"up to kHeldInMemory exactly", 32 * kMiB, {kMiB - 10}, {10}, FileWork::None, Held::Memory},
      {"one byte past kHeldInMemory", 32 * kMiB, {kMiB}, {1}, FileWork::Create, Held::UnnamedFile},
      {"past the allowance from memory", 100, {50}, {50, 1}, FileWork::Create, Held::NamedFile},
      {"an unnamed file grows to the allowance",
       3 * kMiB,
       {2 * kMiB},
       {kMiB},
       FileWork::Append,
       Held::UnnamedFile},
      {"an unnamed file past the allowance is named",
       3 * kMiB,
       {2 * kMiB},
       {kMiB, 1},
       FileWork::Create,
       Held::NamedFile},
      {"a named file only grows", 100, {200}, {kMiB}, FileWork::Append, Held::NamedFile},
      {"a named file completes", 100, {200}, {}, FileWork::Append, Held::NamedFile},
      {"RAM budget with the margin",
       32 * kMiB,
       {},
       {1000},
       FileWork::None,
       Held::Memory,
       kMiB + 1000},
      {"RAM budget short of the margin",
       32 * kMiB,
       {},
       {1000},
       FileWork::Create,
       Held::Memory,
       kMiB + 999},
      {"RAM budget spent", 32 * kMiB, {}, {5}, FileWork::Create, Held::UnnamedFile, 0},
      {"empty, the allowance used up", 0, {}, {}, FileWork::None, Held::Memory},
      {"empty, no allowance left", -1, {}, {}, FileWork::Create, Held::NamedFile},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<MemoryBudget> ram;
    if (row.ram) ram.emplace(*row.ram);
    PartContent content(ram ? &*ram : nullptr);
    std::string all;
    const auto append = [&](std::int64_t n) {
      const std::string bytes(static_cast<std::size_t>(n), static_cast<char>('a' + all.size() % 7));
      all += bytes;
      return content.append(bytes, row.allowance);
    };
    for (const std::int64_t n : row.before) ASSERT_TRUE(append(n));
    const std::int64_t upcoming =
        std::accumulate(row.upcoming.begin(), row.upcoming.end(), std::int64_t{0});
    const FileWork work = content.nextWork(upcoming, row.allowance);
    EXPECT_EQ(work, row.work);
    const Held heldBefore = content.held();
    for (const std::int64_t n : row.upcoming) ASSERT_TRUE(append(n));
    ASSERT_TRUE(content.complete(row.allowance));
    EXPECT_EQ(content.held(), row.held);
    if (work == FileWork::None) {
      EXPECT_EQ(heldBefore, Held::Memory);
      EXPECT_EQ(content.held(), Held::Memory);
    } else if (work == FileWork::Append) {
      EXPECT_NE(heldBefore, Held::Memory);
      EXPECT_EQ(content.held(), heldBefore);
    }
    EXPECT_EQ(content.size(), static_cast<std::int64_t>(all.size()));
    EXPECT_EQ(content.allowanceUsed(), row.held == Held::NamedFile ? 0 : content.size());
    EXPECT_TRUE(content.contents().value_or("?") == all);
    // Only content beyond the allowance has a name in the spool directory.
    EXPECT_EQ(entries().size(), row.held == Held::NamedFile ? 1u : 0u);
  }
}

}  // namespace
}  // namespace form
