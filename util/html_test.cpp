/*
 * Runs each input through EscapeHtml twice, keeping and replacing NUL, so a row's two wanted texts
 * differ only where the input holds one.
 */
#include "util/html.hpp"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(EscapeHtml, FiveCharactersAndNul) {
  struct Case {
    const char* name;
    std::string input;
    std::string kept;      // with Nul::Kept
    std::string replaced;  // with Nul::Replaced
  };
  // The NUL row splits its last text in two literals, because a b right after \xBD would be read
  // as another digit of that escape.
  const Case cases[] = {
      {"nothing to escape", "/upload?x=1", "/upload?x=1", "/upload?x=1"},
      {"ampersand", "?x=1&y=2", "?x=1&amp;y=2", "?x=1&amp;y=2"},
      {"angle brackets", "<b>", "&lt;b&gt;", "&lt;b&gt;"},
      {"double quote", "a\"b", "a&#34;b", "a&#34;b"},
      {"single quote", "a'b", "a&#39;b", "a&#39;b"},
      {"already escaped is escaped again", "&amp;", "&amp;amp;", "&amp;amp;"},
      {"plus, backslash and invalid UTF-8 stay", "+\\\xff", "+\\\xff", "+\\\xff"},
      {"NUL", std::string("a\0b", 3), std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaving the argument out also checks the default.
    EXPECT_EQ(EscapeHtml(c.input), c.kept);
    EXPECT_EQ(EscapeHtml(c.input, Nul::Replaced), c.replaced);
  }
}

}  // namespace
}  // namespace util
