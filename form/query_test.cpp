/*
 * Runs parseQuery over a table of inputs, each with a fresh map, and checks both the pairs kept
 * and the error text.
 */
#include "form/query.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace form {
namespace {

TEST(FormParseQueryTest, Table) {
  struct Row {
    std::string name, input;
    Values want;
    std::string error;
  };
  // In the last row '&' splits first, so the escape quoted is a lone '%'; the ';' error of the
  // second pair comes later and is dropped.
  const std::vector<Row> rows = {
      {"pairs in order", "a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"plus and escapes", "k+1=a+b%2Fc%41", {{"k 1", {"a b/cA"}}}, ""},
      {"no equals and empty pairs", "x&&y=", {{"x", {""}}, {"y", {""}}}, ""},
      {"bad escape drops that pair", "a=%zz&b=1", {{"b", {"1"}}}, R"(invalid URL escape "%zz")"},
      {"short escape", "a=1&b=%4", {{"a", {"1"}}}, R"(invalid URL escape "%4")"},
      {"semicolon drops that pair",
       "a=1;b=2&c=3",
       {{"c", {"3"}}},
       "invalid semicolon separator in query"},
      {"first error is kept", "a=%&b;", {}, R"(invalid URL escape "%")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Values got;
    const auto err = parseQuery(row.input, got);
    EXPECT_EQ(got, row.want);
    // An empty expected text stands for no error.
    EXPECT_EQ(err ? err->text() : "", row.error);
  }
}

}  // namespace
}  // namespace form
