/*
 * Runs splitTarget over each form of target, good and bad, and checks that field lookup ignores
 * case.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// Splitting decodes but does not clean: "//upload" keeps both slashes, and '#' is an ordinary
// byte. The query keeps its escapes, as "%20" shows.
TEST(SplitTarget, Forms) {
  struct Case {
    const char* method;
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"GET", "/upload", true, "/upload", ""},
      {"GET", "/upload?x=1&y=%20", true, "/upload", "x=1&y=%20"},
      {"GET", "/up%6Coad", true, "/upload", ""},
      {"GET", "/upload%2F", true, "/upload/", ""},
      {"GET", "/upload%zz", false, "", ""},
      {"GET", "//upload#frag", true, "//upload#frag", ""},
      {"GET", "upload", false, "", ""},
      {"GET", "http://h//upload?q", true, "//upload", "q"},
      {"GET", "http://h", true, "", ""},
      {"CONNECT", "example.com:443", true, "", ""},
      {"OPTIONS", "*", true, "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r;
    r.method = c.method;
    r.target = c.target;
    ASSERT_EQ(splitTarget(r), c.ok);
    // A refused target promises nothing about path and query, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
  }
}

// Both fields match the name, and the one that arrived first wins.
TEST(Request, FieldLookupIgnoresCase) {
  Request r;
  r.fields = {{"content-type", "a"}, {"Content-Type", "b"}};
  EXPECT_EQ(r.field("CONTENT-TYPE").value_or(""), "a");
  EXPECT_FALSE(r.field("Host"));
}

}  // namespace
}  // namespace http
