/*
 * Checks which template texts parse, the exact error text of those that don't, and rendering where
 * depth or length matters. Fixed tables hold the short cases, and the last two tests build inputs
 * too long to write out: nesting at and past the depth limit, and a long else-if chain. Template's
 * constructor also runs the escaping analysis but keeps a context error for execute, so a
 * successful parse alone doesn't show that a template can be rendered.
 */
#include "tmpl/template.hpp"

#include <gtest/gtest.h>

namespace tmpl {
namespace {

// One broken template. The views point at string literals, so they stay valid for the whole run.
struct Case {
  // Shown only in the failure trace, to tell the rows apart.
  const char* name;
  std::string_view text;
  // The whole error text, file name and line included, since the test compares it for equality.
  std::string_view want;
};

const Case kBroken[] = {
    {"unclosed if", "{{if .}}", "template: upload.gtpl:1: unexpected EOF"},
    {"unclosed with on a later line", "a\n{{with .}}\nb\n",
     "template: upload.gtpl:4: unexpected EOF"},
    {"unclosed range", "{{range .}}", "template: upload.gtpl:1: unexpected EOF"},
    {"unclosed define", "{{define \"x\"}}", "template: upload.gtpl:1: unexpected EOF"},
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
    {"range without value", "{{range}}{{end}}", "template: upload.gtpl:1: missing value for range"},
    {"else if without value", "{{if .}}{{else if}}{{end}}",
     "template: upload.gtpl:1: missing value for if"},
    {"end with argument", "{{if .}}{{end .}}", "template: upload.gtpl:1: unexpected \".\" in end"},
    {"else with in an if", "{{if .}}{{else with .}}{{end}}",
     "template: upload.gtpl:1: unexpected \"with\" in else"},
    {"else if in a range", "{{range .}}{{else if .}}{{end}}",
     "template: upload.gtpl:1: unexpected \"if\" in else"},
    {"unknown function", "{{frob .}}", "template: upload.gtpl:1: function \"frob\" not defined"},
    {"undefined variable", "{{$x}}", "template: upload.gtpl:1: undefined variable \"$x\""},
    {"assignment to an undeclared variable", "{{$x = 1}}",
     "template: upload.gtpl:1: undefined variable \"$x\""},
    {"variable out of its scope", "{{if $x := .}}{{end}}{{$x}}",
     "template: upload.gtpl:1: undefined variable \"$x\""},
    {"variables don't reach a define", "{{$x := 1}}{{define \"d\"}}{{$x}}{{end}}",
     "template: upload.gtpl:1: undefined variable \"$x\""},
    {"two variables outside range", "{{$a, $b := .}}",
     "template: upload.gtpl:1: too many declarations in command"},
    {"unterminated string", "{{\"x}}", "template: upload.gtpl:1: unterminated quoted string"},
    {"unterminated raw string", "{{`x}}",
     "template: upload.gtpl:1: unterminated raw quoted string"},
    {"bad escape", "{{\"\\q\"}}", "template: upload.gtpl:1: invalid syntax"},
    {"bad number", "{{1x}}", "template: upload.gtpl:1: bad number syntax: \"1x\""},
    {"integer too large", "{{99999999999999999999}}",
     "template: upload.gtpl:1: 99999999999999999999 overflows int"},
    {"nil as a command", "{{nil}}", "template: upload.gtpl:1: nil is not a command"},
    {"constant as a later stage", "{{. | \"x\"}}",
     "template: upload.gtpl:1: non executable command in pipeline stage 2"},
    {"empty stage", "{{. | }}", "template: upload.gtpl:1: missing value for command"},
    {"unclosed paren", "{{(len .}}", "template: upload.gtpl:1: unclosed left paren"},
    {"stray paren", "{{len .)}}", "template: upload.gtpl:1: unexpected right paren U+0029 ')'"},
    {"field of a constant", "{{\"x\".Foo}}",
     "template: upload.gtpl:1: unexpected . after term \"\\\"x\\\"\""},
    {"template without name", "{{template .}}",
     "template: upload.gtpl:1: unexpected \".\" in template clause"},
    {"define inside an if", "{{if .}}{{define \"x\"}}{{end}}{{end}}",
     "template: upload.gtpl:1: unexpected \"define\" in command"},
    {"define with else", "{{define \"x\"}}{{else}}{{end}}",
     "template: upload.gtpl:1: unexpected {{else}} in define clause"},
    {"block without pipeline", "{{block \"x\"}}{{end}}",
     "template: upload.gtpl:1: missing value for block clause"},
    {"two definitions", "{{define \"x\"}}a{{end}}\n{{define \"x\"}}b{{end}}",
     "template: upload.gtpl:2: template: multiple definition of template \"x\""},
    {"break outside range", "{{break}}", "template: upload.gtpl:1: {{break}} outside {{range}}"},
    {"keyword as operand", "{{len if}}", "template: upload.gtpl:1: unexpected \"if\" in operand"},
};

TEST(TmplParse, BrokenTemplatesNameFileAndLine) {
  for (const Case& tc : kBroken) {
    // The rows share one loop body, so without the trace a failure wouldn't say which row it came
    // from.
    SCOPED_TRACE(tc.name);
    auto t = Template::parse("upload.gtpl", tc.text);
    // A result that holds a value has no error to read, so a row that parses is recorded and
    // skipped before the comparison. ADD_FAILURE doesn't leave the test, so the remaining rows
    // still run.
    if (t) {
      ADD_FAILURE() << "parsed";
      continue;
    }
    EXPECT_EQ(t.error().text(), tc.want);
  }
}

// The table above uses a single file name, so it couldn't tell a name passed through from a fixed
// one. This repeats its closing-brace row with another name.
TEST(TmplParse, ErrorsUseTheGivenName) {
  auto t = Template::parse("other.gtpl", "{{.}");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "template: other.gtpl:1: bad character U+007D '}'");
}

// Only parsing is checked here. Some of these texts would fail when run, such as the field
// lookups, because the data value is a string.
TEST(TmplParse, AcceptsTheWholeLanguage) {
  for (std::string_view text : {
           "",
           " \n\t",
           "{{/* only a comment */}}",
           "{{.}}{{ . }}{{- . -}}",
           "{{.Foo.Bar}}",
           "{{if .}}a{{else if .X}}b{{else if $}}c{{else}}d{{end}}",
           "{{with .}}{{.}}{{else with .X}}{{end}}",
           "{{range $i, $v := .}}{{$i}}{{$v}}{{break}}{{continue}}{{else}}e{{end}}",
           "{{range $v := .}}{{end}}{{range .}}{{end}}",
           "{{define \"a\"}}x{{end}}{{template \"a\"}}{{template `a` .}}",
           "{{block \"b\" .}}{{.}}{{end}}",
           "{{$x := 1}}{{$x = 2}}{{$x}}{{$}}{{$.Foo}}",
           "{{. | printf \"%s\" | html}}{{(len .) | print}}{{(print .).Foo}}",
           "{{\"a\"}}{{'b'}}{{`c`}}{{1}}{{-2.5e3}}{{0x1f}}{{0o17}}{{0b11}}{{1_000}}{{true}}{{false}"
           "}",
           "{{print nil}}{{and 1 2}}{{or 1 2}}{{not 1}}{{len .}}{{index . 1}}{{slice . 1 2}}",
           "{{println}}{{js .}}{{urlquery .}}{{eq . 1}}{{ne . 1}}{{lt 1 2}}{{le 1 2}}{{gt 1 "
           "2}}{{ge 1 2}}{{call .}}",
           "{{- /* trimmed */ -}}",
           "{{\n.\n}}",
           "{{. .}}",  // refused when it runs: "." takes no arguments
       }) {
    SCOPED_TRACE(text);
    auto t = Template::parse("upload.gtpl", text);
    // The streamed part is evaluated only when the check fails, so error() isn't called on a
    // result that holds a template.
    EXPECT_TRUE(t.has_value()) << t.error().text();
  }
}

// Puts all openers before all closers, so each level encloses the next: two levels of "{{if .}}"
// and "{{end}}" give "{{if .}}{{if .}}{{end}}{{end}}". Nothing stands between the innermost pair,
// and zero levels give an empty string.
std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(TmplParse, NestingIsBounded) {
  // 1000 is kMaxNesting itself, so the limit is inclusive. The numbers and the message are written
  // out in this test and must change together with that constant.
  auto deepest = Template::parse("upload.gtpl", nested(1000, "{{if .}}", "{{end}}"));
  ASSERT_TRUE(deepest.has_value());
  StringSink sink;
  // Parsing and analysis have already recursed to full depth inside parse; running the template
  // covers evaluation too. The data is non-empty, so each condition holds and the innermost block
  // is reached.
  EXPECT_TRUE(deepest->execute(sink, "v").has_value());
  const std::string_view tooDeep = "template: upload.gtpl:1: blocks nested deeper than 1000 levels";
  // 1001 is the first depth refused and catches an off-by-one in the check. The larger counts show
  // that the error comes back as a value at depths where unbounded recursion could exhaust the
  // stack.
  for (int levels : {1001, 8000, 100000}) {
    SCOPED_TRACE(levels);
    // The four openers share one closer and one expected text. The nested blocks also reuse the
    // name "b", yet the depth error is the one that must be reported.
    for (std::string_view open : {"{{if .}}", "{{with .}}", "{{range .}}", "{{block \"b\" .}}"}) {
      SCOPED_TRACE(open);
      auto t = Template::parse("upload.gtpl", nested(levels, open, "{{end}}"));
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().text(), tooDeep);
    }
    // Parentheses must obey the same limit and give the same message, though it speaks of blocks.
    // The innermost pair is empty, so the depth has to be reported ahead of the missing operand.
    auto parens = Template::parse("upload.gtpl", "{{" + nested(levels, "(", ")") + "}}");
    ASSERT_FALSE(parens.has_value());
    EXPECT_EQ(parens.error().text(), tooDeep);
  }
}

// An else-if chain is one level, however long.
TEST(TmplParse, LongElseChainsAreFlat) {
  // Each branch prints the number it tests for, so the output shows which branch ran.
  std::string chain = "{{if eq . \"0\"}}0";
  // With the opening if, this makes 20000 conditions, 20 times the nesting limit. A parser that
  // counted each else-if as a new level would refuse the text.
  for (int i = 1; i < 20000; ++i) {
    chain += "{{else if eq . \"" + std::to_string(i) + "\"}}" + std::to_string(i);
  }
  chain += "{{else}}none{{end}}";
  auto t = Template::parse("upload.gtpl", chain);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  // The three values take the first branch, the last condition and the final else.
  for (std::string_view data : {"0", "19999", "x"}) {
    SCOPED_TRACE(data);
    // StringSink appends, so each rendering needs a fresh one.
    StringSink sink;
    ASSERT_TRUE(t->execute(sink, data).has_value());
    EXPECT_EQ(sink.text, data == "x" ? "none" : data);
  }
}

}  // namespace
}  // namespace tmpl
