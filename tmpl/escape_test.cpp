/*
 * Checks the escapers by calling them through function pointers on fixed inputs and comparing the
 * whole output. One table pairs an escaper with an input and the exact bytes expected, and a
 * single loop runs it, so a new expectation is one more row. Two further tests cover what does not
 * suit the table: one input that several escapers must leave unchanged, and the scheme check,
 * which returns a bool instead of appending.
 */
#include "tmpl/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tmpl {
namespace {

using Escape = void (*)(std::string_view, std::string&);

// The views point at string literals, which live for the whole program, so a row owns nothing.
struct Case {
  const char* name;
  Escape escape;
  std::string_view in;
  std::string_view want;
};

using namespace std::string_view_literals;

// An input that holds a NUL needs the `sv` suffix: built from a plain `const char*`, the view
// would end at the first NUL, and "\0x" would test an empty input. The expected text for the HTML
// NUL is split in two because the 'b' would otherwise be read as one more digit of the \xBD before
// it.
const Case kCases[] = {
    {"html reserved bytes", escapeHtml, "&<>\"'+", "&amp;&lt;&gt;&#34;&#39;&#43;"},
    {"html NUL", escapeHtml, "a\0b"sv,
     "a\xEF\xBF\xBD"
     "b"},
    {"html keeps the rest", escapeHtml, "\\ =`\t\xff\xc3\xa9", "\\ =`\t\xff\xc3\xa9"},
    {"unquoted white space", escapeHtmlUnquoted, "\t\n\v\f\r ", "&#9;&#10;&#11;&#12;&#13;&#32;"},
    {"unquoted = and backtick", escapeHtmlUnquoted, "a=`", "a&#61;&#96;"},
    {"unquoted reserved bytes", escapeHtmlUnquoted, "&<>\"'+", "&amp;&lt;&gt;&#34;&#39;&#43;"},
    {"unquoted NUL and invalid UTF-8", escapeHtmlUnquoted, "\0\xff\xc3\xa9\xe2\x82"sv,
     "&#xfffd;&#xfffd;\xc3\xa9&#xfffd;&#xfffd;"},
    {"url keeps its alphabet", normalizeUrl, "aZ09-._~!#$&*+,/:;=?@[]", "aZ09-._~!#$&*+,/:;=?@[]"},
    {"url encodes the rest", normalizeUrl, "'()\"<> \\`{}\0\x80\xff"sv,
     "%27%28%29%22%3c%3e%20%5c%60%7b%7d%00%80%ff"},
    {"url percent", normalizeUrl, "%41%4g%", "%41%254g%25"},
    {"query component", escapeUrlQuery, "aZ9-_.~&+/?=:% ", "aZ9-_.~%26%2b%2f%3f%3d%3a%25%20"},
    {"query of a script URL", escapeUrlQuery, "javascript:alert(1)", "javascript%3aalert%281%29"},
    {"JS value quotes", escapeJsValue, "d41d8cd98f00b204e9800998ecf8427e",
     "\"d41d8cd98f00b204e9800998ecf8427e\""},
    {"JS value reserved bytes", escapeJsValue, "\"\\<>&'+/",
     "\"\\\"\\\\\\u003c\\u003e\\u0026'+/\""},
    {"JS value controls", escapeJsValue, "\n\r\t\0\x1f"sv, "\"\\n\\r\\t\\u0000\\u001f\""},
    {"JS value separators and invalid UTF-8", escapeJsValue, "\xe2\x80\xa8\xe2\x80\xa9\xff",
     "\"\\u2028\\u2029\\ufffd\""},
    {"JS value keeps other UTF-8, codes FF", escapeJsValue, "\xc3\xa9\f", "\"\xc3\xa9\\u000c\""},
    {"JS string reserved bytes", escapeJsString, "\"'&+<>`/\\",
     "\\u0022\\u0027\\u0026\\u002b\\u003c\\u003e\\u0060\\/\\\\"},
    {"JS string controls", escapeJsString, "\t\n\f\r\v\0"sv, "\\t\\n\\f\\r\\u000b\\u0000"},
    {"JS string separators", escapeJsString, "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
    {"JS string keeps UTF-8, invalid too", escapeJsString, "\xff\xc3\xa9", "\xff\xc3\xa9"},
    {"JS string keeps regexp operators", escapeJsString, "$()*-.?[]^{|}", "$()*-.?[]^{|}"},
    {"JS regexp operators", escapeJsRegexp, "$()*-.?[]^{|}",
     "\\$\\(\\)\\*\\-\\.\\?\\[\\]\\^\\{\\|\\}"},
    {"JS regexp empty", escapeJsRegexp, "", "(?:)"},
    {"CSS value keyword", filterCssValue, "red", "red"},
    {"CSS value number and unit", filterCssValue, "-1.5em", "-1.5em"},
    {"CSS value colour", filterCssValue, "#a0b1c2", "#a0b1c2"},
    {"CSS value punctuation", filterCssValue, "red;x:y", kUnsafeMark},
    {"CSS value expression", filterCssValue, "Expression", kUnsafeMark},
    {"CSS string reserved bytes", escapeCssString, "<&\"/'+\\", "\\3c\\26\\22\\2f\\27\\2b\\5c"},
    {"CSS string space before hex and space", escapeCssString, "a+b <f", "a\\2b b \\3c f"},
    {"CSS string NUL", escapeCssString, "\0x"sv, "\\fffdx"},
};

TEST(TmplEscape, Tables) {
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // The non-empty start shows that an escaper appends to `out` and neither clears nor overwrites
    // it.
    std::string out = "pre:";
    tc.escape(tc.in, out);
    EXPECT_EQ(out, "pre:" + std::string(tc.want));
  }
}

TEST(TmplEscape, TokenPassesEveryEscaper) {
  constexpr std::string_view token = "0123456789abcdefabcdef0123456789";
  // escapeJsValue can't stand in this list, since it puts quotes around even a plain value.
  for (Escape e : {escapeHtml, escapeHtmlUnquoted, normalizeUrl, escapeUrlQuery, escapeJsString,
                   escapeJsRegexp, filterCssValue, escapeCssString}) {
    std::string out;
    e(token, out);
    EXPECT_EQ(out, token);
  }
}

// The cases expect a colon after a '/' or '?' not to end a scheme, so paths and queries with
// colons pass, as do a relative and an empty URL. Scheme names are tried in mixed case too.
TEST(TmplEscape, SchemeFilter) {
  struct {
    std::string_view url;
    bool safe;
  } cases[] = {
      {"http://x/", true},
      {"HTTPS://x/", true},
      {"mailto:a@b", true},
      {"/path:with:colons", true},
      {"?q=a:b", true},
      {"rel", true},
      {"", true},
      {"javascript:alert(1)", false},
      {"JavaScript:x", false},
      {"data:text/html,x", false},
      {"vbscript:x", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(hasSafeScheme(tc.url), tc.safe);
  }
}

}  // namespace
}  // namespace tmpl
