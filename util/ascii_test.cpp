#include "util/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(Ascii, ByteClasses) {
  const std::string tokens = "!#$%&'*+-.^_`|~09azAZ";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsDigit(c), b >= '0' && b <= '9');
    EXPECT_EQ(IsBlank(c), b == ' ' || b == '\t');
    const bool token = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                       tokens.find(c) != std::string::npos;
    EXPECT_EQ(IsTokenChar(c), token);
  }
  // The separators and the bytes around the ranges are no token bytes.
  for (char c : std::string_view("()<>@,;:\\\"/[]?={} \t\x7f/:@[`{")) {
    if (c == '`') continue;
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_FALSE(IsTokenChar(c));
  }
}

TEST(Ascii, Trims) {
  struct Case {
    std::string_view in, both, leading;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"a", "a", "a"},
      {" \ta b\t ", "a b", "a b\t "},
      {"\r a \r", "\r a \r", "\r a \r"},            // CR is no blank
      {"\t\x85x\xa0 ", "\x85x\xa0", "\x85x\xa0 "},  // nor is a byte outside ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TrimBlanks(c.in), c.both);
    EXPECT_EQ(TrimLeadingBlanks(c.in), c.leading);
  }
}

}  // namespace
}  // namespace util
