/*
 * Checks the quoting at two levels: Quote on whole strings with the default filter, then
 * AppendQuotedRune and AppendQuoted with delimiters and filters chosen by the test.
 */
#include "util/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

TEST(Quote, Table) {
  struct Row {
    std::string input, want;
  };
  // The expected values are mostly raw strings, so a backslash in them is a real character of the
  // output, not an escape read by the compiler.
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
    EXPECT_EQ(Quote(row.input), row.want);
  }
}

// The delimiter is the one escaped, and the filter decides what stays: the
// template language quotes single runes in '…' with a filter of its own.
TEST(Quote, DelimiterAndFilterAreTheCallers) {
  // Lambdas without captures convert to the plain function pointer that RuneFilter is.
  auto everything = [](char32_t) { return true; };
  auto nothing = [](char32_t) { return false; };
  struct Row {
    char32_t cp;
    char quote;
    RuneFilter shown;
    std::string want;
  };
  // A double quote stays bare when the delimiter is a single quote, while a backslash is escaped
  // even under a filter that accepts everything.
  const std::vector<Row> rows = {
      {U'\'', '\'', IsPrintableRune, R"(\')"}, {U'"', '\'', IsPrintableRune, "\""},
      {U'"', '"', everything, R"(\")"},        {U'\\', '\'', everything, R"(\\)"},
      {0xa0, '"', everything, "\xc2\xa0"},     {0xa0, '"', IsPrintableRune, R"(\u00a0)"},
      {U'a', '"', nothing, R"(\x61)"},         {U'\n', '"', nothing, R"(\n)"},
      {0xe9, '"', nothing, R"(\u00e9)"},       {0x1f600, '"', nothing, R"(\U0001f600)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    // The leading < shows that the call appends and keeps what the string already held.
    std::string out = "<";
    AppendQuotedRune(row.cp, row.quote, out, row.shown);
    EXPECT_EQ(out, "<" + row.want);
  }
  std::string out = "<";
  AppendQuoted("a\xc3\xa9\xff", out, nothing);
  EXPECT_EQ(out, R"(<"\x61\u00e9\xff")");
}

}  // namespace
}  // namespace util
