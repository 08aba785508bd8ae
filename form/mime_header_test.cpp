/*
 * Runs tables of literal inputs through canonicalHeaderKey and MimeHeaderParser and compares the
 * exact result or error text. In the parser rows, lines go in one by one until one ends the block
 * or fails, and the fields are taken only after a run without error.
 */
#include "form/mime_header.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace form {
namespace {

TEST(FormCanonicalHeaderKeyTest, Table) {
  // A leading digit uses up the capital, so "1abc" keeps its lower-case "a"; one space is enough
  // to stop "my header" from becoming "My header".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"x-my_header", "X-My_header"},
      {"foo.bar", "Foo.bar"},
      {"a--b", "A--B"},
      {"1abc", "1abc"},
      {"CONTENT-TYPE", "Content-Type"},
      {"my header", "my header"},
      {"x-\xc3\xa9", "x-\xc3\xa9"},
      {"X-A ", "X-A "},
  };
  for (const auto& [input, want] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(canonicalHeaderKey(input), want);
  }
}

TEST(FormMimeHeaderParserTest, LinesAndErrors) {
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    MimeHeader want;
    std::string error;
  };
  // A missing colon shows only once the field is complete, since a continuation might still
  // follow: "badline" is reported when "more" arrives.
  const std::vector<Row> rows = {
      {"fields", {"a: 1", "B:2", "a:  3  ", ""}, {{"A", {"1", "3"}}, {"B", {"2"}}}, ""},
      {"continuations join with one space", {"a: x", "  y ", "\tz", ""}, {{"A", {"x y z"}}}, ""},
      {"empty values", {"E2:", "E2: ", ""}, {{"E2", {"", ""}}}, ""},
      {"stray CR line ends the block", {"a: 1", "\r"}, {{"A", {"1"}}}, ""},
      {"only spaces and tabs are trimmed",
       {"a: \t1\r", "b:\r \t", " \tc\r\r", ""},
       {{"A", {"1\r"}}, {"B", {"\r c\r\r"}}},
       ""},
      {"no colon", {"a: 1", "badline", "more"}, {}, "malformed MIME header line: badline"},
      {"continued line without colon",
       {"bad", " cont", ""},
       {},
       "malformed MIME header line: bad cont"},
      {"initial continuation", {" x: 1"}, {}, "malformed MIME header initial line:  x: 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MimeHeaderParser parser;
    std::string error;
    for (const auto& line : row.lines) {
      auto r = parser.addLine(line);
      if (!r) {
        error = r.error().text();
        break;
      }
      if (*r) break;
    }
    EXPECT_EQ(error, row.error);
    if (error.empty()) {
      EXPECT_EQ(parser.take(), row.want);
    }
  }
}

}  // namespace
}  // namespace form
