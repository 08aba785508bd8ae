#include "tmpl/template.hpp"

#include <gtest/gtest.h>

namespace tmpl {
namespace {

struct Case {
  const char* name;
  std::string_view text;
  std::string_view want;
};

const Case kBroken[] = {
    {"unclosed if", "{{if .}}", "template: upload.gtpl:1: unexpected EOF"},
    {"unclosed with on a later line", "a\n{{with .}}\nb\n",
     "template: upload.gtpl:4: unexpected EOF"},
    {"single closing brace", "{{.}", "template: upload.gtpl:1: bad character U+007D '}'"},
    {"bad character", "<p>\n{{ . # }}", "template: upload.gtpl:2: bad character U+0023 '#'"},
    {"unclosed action", "a\nb\n{{.", "template: upload.gtpl:3: unclosed action"},
    {"unclosed action at its start line", "x {{ .\n\n", "template: upload.gtpl:1: unclosed action"},
    {"unclosed comment", "\n{{/* c", "template: upload.gtpl:2: unclosed comment"},
    {"comment not closing the action", "{{/* c */ . }}",
     "template: upload.gtpl:1: comment ends before closing delimiter"},
    {"empty action", "{{}}", "template: upload.gtpl:1: missing value for command"},
    {"stray end", "a{{end}}", "template: upload.gtpl:1: unexpected {{end}}"},
    {"stray else", "\n\n{{else}}", "template: upload.gtpl:3: unexpected {{else}}"},
    {"two elses", "{{if .}}{{else}}\n{{else}}{{end}}",
     "template: upload.gtpl:2: expected end; found {{else}}"},
    {"if without value", "{{if}}{{end}}", "template: upload.gtpl:1: missing value for if"},
    {"with without value", "{{with}}{{end}}", "template: upload.gtpl:1: missing value for with"},
    {"end with argument", "{{if .}}{{end .}}", "template: upload.gtpl:1: unexpected \".\" in end"},
    {"argument after dot", "{{. .}}", "template: upload.gtpl:1: unexpected \".\" in operand"},
    {"pipeline", "{{. | html}}", "template: upload.gtpl:1: pipelines are not supported"},
    {"function", "{{printf \"%s\" .}}", "template: upload.gtpl:1: function \"printf\" not defined"},
    {"range", "{{range .}}{{end}}", "template: upload.gtpl:1: {{range}} is not supported"},
    {"define", "{{define \"x\"}}{{end}}", "template: upload.gtpl:1: {{define}} is not supported"},
    {"variable", "{{$x}}", "template: upload.gtpl:1: undefined variable \"$x\""},
    {"string constant", "{{\"x\"}}", "template: upload.gtpl:1: constant values are not supported"},
    {"unterminated string", "{{\"x}}", "template: upload.gtpl:1: unterminated quoted string"},
    {"nil", "{{nil}}", "template: upload.gtpl:1: nil is not a command"},
    {"else chain with unknown word", "{{if .}}{{else range .}}{{end}}",
     "template: upload.gtpl:1: unexpected \"range\" in else"},
};

TEST(TmplParse, BrokenTemplatesNameFileAndLine) {
  for (const Case& tc : kBroken) {
    SCOPED_TRACE(tc.name);
    auto t = Template::parse("upload.gtpl", tc.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text(), tc.want);
  }
}

TEST(TmplParse, ErrorsUseTheGivenName) {
  auto t = Template::parse("other.gtpl", "{{.}");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "template: other.gtpl:1: bad character U+007D '}'");
}

TEST(TmplParse, AcceptsEverySupportedForm) {
  for (std::string_view text :
       {"", " \n\t", "{{/* only a comment */}}", "{{.}}{{ . }}{{- . -}}", "{{.Foo.Bar}}",
        "{{if .}}a{{else if .X}}b{{else with .}}c{{else}}d{{end}}", "{{with .}}{{.}}{{end}}",
        "{{- /* trimmed */ -}}", "{{\n.\n}}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Template::parse("upload.gtpl", text).has_value());
  }
}

}  // namespace
}  // namespace tmpl

namespace tmpl {
namespace {

std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(TmplParse, NestingIsBounded) {
  EXPECT_TRUE(Template::parse("upload.gtpl", nested(1000, "{{if .}}", "{{end}}")).has_value());
  for (int levels : {1001, 8000, 100000}) {
    SCOPED_TRACE(levels);
    auto t = Template::parse("upload.gtpl", nested(levels, "{{if .}}", "{{end}}"));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text(), "template: upload.gtpl:1: blocks nested deeper than 1000 levels");
  }
  std::string chain = "{{if .}}";
  for (int i = 0; i < 8000; ++i) chain += "{{else if .}}";
  chain += "{{end}}";
  EXPECT_FALSE(Template::parse("upload.gtpl", chain).has_value());
}

}  // namespace
}  // namespace tmpl
