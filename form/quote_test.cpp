/*
 * Checks quoteText row by row against texts written out by hand, from control bytes through broken
 * UTF-8 to unprintable code points.
 */
#include "form/quote.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace form {
namespace {

TEST(FormQuoteTextTest, Table) {
  struct Row {
    std::string input, want;
  };
  // Except for the row of kept characters, the wants are raw strings, so \x00 there is four
  // visible characters. The input with a NUL gives its length, or it would end at that byte.
  const std::vector<Row> rows = {
      {"--B  junk\r\n", R"("--B  junk\r\n")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80'", "\"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80'\""},
      {"\xc2\xa0\xc2\x85\xe2\x80\xa8\xe2\x80\x8b\xef\xbb\xbf",
       R"("\u00a0\u0085\u2028\u200b\ufeff")"},
      {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", R"("\U000e0001\U0010ffff")"},
      {"", R"("")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(quoteText(row.input), row.want);
  }
}

}  // namespace
}  // namespace form
