/*
 * Checks the three path functions one by one, then chained in the order a redirect needs. Every
 * test is a table walked by a loop, and SCOPED_TRACE adds the row's name or input to a failure, so
 * a broken row can be told from its neighbours. A new rule for paths is best added as a row both
 * in the table of its own function and, if it changes redirects, in the last one.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  // Strings rather than char pointers, because some rows hold a NUL byte. Such a row also needs
  // the s suffix on its literal: without it the conversion stops at the first NUL.
  std::string input;
  std::string want;
};

// The deep row shows the rules together: in "/a/b/./c/../../d//e/" the "." goes, the two ".." take
// away c and then b, the doubled slash shrinks, and the last slash stays, giving "/a/d/e/".
TEST(CleanPath, Canonical) {
  const Case cases[] = {
      {"already clean", "/upload", "/upload"},
      {"root", "/", "/"},
      {"empty", "", "/"},
      {"no leading slash", "upload", "/upload"},
      {"doubled slash", "//upload", "/upload"},
      {"dot step", "/./upload", "/upload"},
      {"dot-dot removes the step before", "/a/../upload", "/upload"},
      {"dot-dot at the root", "/../../upload", "/upload"},
      {"trailing dot", "/upload/.", "/upload"},
      {"trailing dot-dot", "/a/b/..", "/a"},
      {"trailing slash kept", "//upload/", "/upload/"},
      {"many trailing slashes become one", "/upload///", "/upload/"},
      {"only slashes", "///", "/"},
      {"dot-dot to the root with slash", "/a/../", "/"},
      {"dot alone", ".", "/"},
      {"dot-dot alone", "..", "/"},
      {"dots inside a name", "/a..b/.c/d.", "/a..b/.c/d."},
      {"three dots are a name", "/.../upload", "/.../upload"},
      {"deep", "/a/b/./c/../../d//e/", "/a/d/e/"},
      {"hash is ordinary", "//upload#frag", "/upload#frag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanPath(c.input), c.want);
  }
}

// '?' and '#' have to be encoded, or a client would read the rest of the Location as a query or
// fragment; '%' becomes %25 so that it is not taken for the start of an escape.
TEST(EscapeLocationPath, KeepsAndEncodes) {
  const Case cases[] = {
      {"plain", "/upload", "/upload"},
      {"kept punctuation", "/-_.~$&+,/:;=@", "/-_.~$&+,/:;=@"},
      {"letters and digits", "/AZaz09", "/AZaz09"},
      {"space", "/up lo", "/up%20lo"},
      {"question mark", "/a?b", "/a%3Fb"},
      {"hash", "/upload#frag", "/upload%23frag"},
      {"quote", "/x\"y", "/x%22y"},
      {"percent", "/100%", "/100%25"},
      {"non-ascii uses upper-case hex", "/\xC3\xA9", "/%C3%A9"},
      {"nul and control", "/\0\x1F\x7F"s, "/%00%1F%7F"},
      {"other reserved", "/<>[]{}|\\^`!*'()", "/%3C%3E%5B%5D%7B%7D%7C%5C%5E%60%21%2A%27%28%29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeLocationPath(c.input), c.want);
  }
}

// Decoding is a single pass: in "/%2541" the %25 gives '%' and the "41" after it is copied as it
// is, so the result is "/%41" and not "/A".
TEST(PercentDecodePath, Decodes) {
  const Case cases[] = {
      {"no escapes", "/upload", "/upload"},
      {"lower-case hex", "/up%6coad", "/upload"},
      {"upper-case hex", "/up%6Coad", "/upload"},
      {"encoded slash", "/upload%2F", "/upload/"},
      {"plus stays", "/a+b", "/a+b"},
      {"escaped percent is not decoded twice", "/%2541", "/%41"},
      {"utf-8 bytes", "/%C3%A9", "/\xC3\xA9"},
      {"nul byte", "/a%00b", "/a\0b"s},
      {"escape at the end", "/a%20", "/a "},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = percentDecodePath(c.input);
    // Stops the test here on an error, since *got below needs a value.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// The bad escape may be cut short by the end of the path ("%4", "%"), be wrong in either digit, or
// follow a good one. Only the escape is looked for in the error, so its other wording may change.
TEST(PercentDecodePath, RejectsBadEscapes) {
  const struct {
    const char* input;
    const char* escape;
  } cases[] = {
      {"/upload%zz", "%zz"}, {"/upload%4", "%4"}, {"/upload%", "%"},
      {"/%g0", "%g0"},       {"/%0g/x", "%0g"},   {"/ok%41%x1", "%x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = percentDecodePath(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text().find(c.escape), std::string::npos) << got.error().text();
  }
}

// The Location of a redirect: the raw path decoded, cleaned, then escaped.
TEST(RedirectLocation, DecodeCleanEscape) {
  // Decoding comes first so that "%2E%2E" is a real ".." by the time the path is cleaned. Escaping
  // comes last and puts back what decoding opened up: %3F becomes '?' and then %3F again.
  const Case cases[] = {
      {"doubled slash", "//upload", "/upload"},
      {"encoded reserved bytes", "//up%20lo%3Fad%22x", "/up%20lo%3Fad%22x"},
      {"raw non-ascii", "//\xC3\xA9", "/%C3%A9"},
      {"hash", "//upload#frag", "/upload%23frag"},
      {"encoded dot-dot is resolved", "/a/%2E%2E/upload", "/upload"},
      {"trailing slash", "//upload/", "/upload/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = percentDecodePath(c.input);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(escapeLocationPath(cleanPath(*decoded)), c.want);
  }
}

}  // namespace
}  // namespace http
