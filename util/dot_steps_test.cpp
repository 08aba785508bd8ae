/*
 * Runs ResolveDotSteps over a table of paths and compares both the steps left and the climb flag,
 * which stays set even when later steps follow, as in "/../a".
 */
#include "util/dot_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

TEST(ResolveDotSteps, DropsAndRemovesSteps) {
  struct Case {
    // Owned by the table, which outlives each `got`, whose steps are views into this string.
    std::string path;
    std::vector<std::string_view> steps;
    bool climbedOut;
  };
  const std::vector<Case> cases = {
      {"", {}, false},
      {"/", {}, false},
      {"a/b", {"a", "b"}, false},
      {"//a///b/", {"a", "b"}, false},
      {"./a/./b/.", {"a", "b"}, false},
      {"a/../b", {"b"}, false},
      {"a/b/../../c", {"c"}, false},
      {"a/..", {}, false},
      {"..", {}, true},
      {"/../a", {"a"}, true},
      {"a/../../b", {"b"}, true},
      {"a/b/../../..", {}, true},
      {"...", {"..."}, false},  // only ".." itself climbs
      {"..a/.b", {"..a", ".b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DotSteps got = ResolveDotSteps(c.path);
    EXPECT_EQ(got.steps, c.steps);
    EXPECT_EQ(got.climbedOut, c.climbedOut);
  }
}

}  // namespace
}  // namespace util
