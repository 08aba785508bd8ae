/*
 * Runs PercentDecode over one table of inputs that decode and one of inputs that fail, comparing
 * the whole output or the reported index.
 */
#include "util/percent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

TEST(PercentDecode, DecodesEitherCaseAndPlusAsAsked) {
  struct Case {
    std::string input;
    Plus plus;
    std::string want;
  };
  // The explicit length 3 keeps the leading NUL, which would otherwise end the C string and leave
  // the expected value empty.
  const std::vector<Case> cases = {
      {"", Plus::Kept, ""},
      {"a%2Fb%2fc", Plus::Kept, "a/b/c"},
      {"%00%ff%FF", Plus::Kept, std::string("\0\xff\xff", 3)},
      {"a+b%2B", Plus::Kept, "a+b+"},
      {"a+b%2B", Plus::Space, "a b+"},
      {"%25%32%35", Plus::Kept, "%25"},  // decoded once, not again
      {"\xc3\xa9", Plus::Kept, "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = PercentDecode(c.input, c.plus);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PercentDecode, NamesTheFirstBadEscape) {
  struct Case {
    std::string input;
    std::size_t at;
  };
  // The index counts input bytes, not output: %41% fails at 3 although only one byte has been
  // decoded by then.
  const std::vector<Case> cases = {
      {"%", 0}, {"%4", 0}, {"a%g1", 1}, {"%1g", 0}, {"%41%", 3}, {"%zz%zz", 0}, {"ab%%41", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (Plus plus : {Plus::Kept, Plus::Space}) {
      auto got = PercentDecode(c.input, plus);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.at);
    }
  }
}

}  // namespace
}  // namespace util
