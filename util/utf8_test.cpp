#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

TEST(Utf8, DecodesWellFormedAndRejectsTheRest) {
  struct Case {
    std::string bytes;
    char32_t cp;
    std::size_t size;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a", U'a', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\xc3\xa9", 0xe9, 2, true},
      {"\xe2\x9c\x93", 0x2713, 3, true},
      {"\xf0\x9f\x98\x80", 0x1f600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4, true},
      {"\xc0\xaf", 0xfffd, 1, false},          // overlong, lead byte never valid
      {"\xe0\x80\xaf", 0xfffd, 1, false},      // overlong three-byte form
      {"\xf0\x80\x80\xaf", 0xfffd, 1, false},  // overlong four-byte form
      {"\xed\xa0\x80", 0xfffd, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0xfffd, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xfffd, 1, false},  // lead byte beyond the range
      {"\xe2\x9c", 0xfffd, 1, false},          // cut short
      {"\xe2\x28\x93", 0xfffd, 1, false},      // not a continuation byte
      {"\x80", 0xfffd, 1, false},              // a lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Decoding starts at the index given, not at the front.
    const std::string s = "x" + c.bytes;
    const Rune r = DecodeRune(s, 1);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
  }
}

TEST(Utf8, EncodesAndReplacesWhatHasNoForm) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {U'a', "a"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
      {0xd800, "\xef\xbf\xbd"},
      {0xdfff, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    std::string out = "<";
    AppendRune(c.cp, out);
    EXPECT_EQ(out, "<" + c.want);
    if (c.want != "\xef\xbf\xbd") {
      const Rune back = DecodeRune(c.want, 0);
      EXPECT_TRUE(back.valid);
      EXPECT_EQ(back.cp, c.cp);
      EXPECT_EQ(back.size, c.want.size());
    }
  }
}

}  // namespace
}  // namespace util
