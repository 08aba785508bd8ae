/*
 * Compares headerEcho's whole output with exact strings from a table, continuing past a failed
 * case.
 */
#include "server/echo.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

// Two empty values print as [ ] because the separator depends on position, not on text. B is
// listed after a but printed first, as byte 0x42 is below 0x61.
TEST(HeaderEcho, Format) {
  struct Case {
    const char* name;
    form::MimeHeader header;
    const char* want;
  } cases[] = {
      {"usual part",
       {{"Content-Type", {"text/plain"}},
        {"Content-Disposition", {"form-data; name=\"uploadfile\"; filename=\"orig.txt\""}}},
       "map[Content-Disposition:[form-data; name=\"uploadfile\"; filename=\"orig.txt\"] "
       "Content-Type:[text/plain]]"},
      {"empty map", {}, "map[]"},
      {"one empty value", {{"X-Empty", {""}}}, "map[X-Empty:[]]"},
      {"two empty values", {{"E2", {"", ""}}}, "map[E2:[ ]]"},
      {"two values in order", {{"X-A", {"v1", "v2"}}}, "map[X-A:[v1 v2]]"},
      {"upper case sorts first", {{"a", {"1"}}, {"B", {"2"}}}, "map[B:[2] a:[1]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headerEcho(c.header), c.want);
  }
}

}  // namespace
}  // namespace server
