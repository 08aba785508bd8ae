#include "tmpl/template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tmpl/escape.hpp"

namespace tmpl {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kToken = "d41d8cd98f00b204e9800998ecf8427e";
constexpr std::string_view kNasty = "O'Re\"il<ly> & a+b";

struct Rendered {
  std::string out;
  util::Result<void> result;
};

Rendered render(std::string_view text, std::string_view data) {
  auto t = Template::parse("upload.gtpl", text);
  EXPECT_TRUE(t.has_value()) << t.error().text();
  if (!t) return {"", {}};
  StringSink sink;
  auto r = t->execute(sink, data);
  return {sink.text, r};
}

struct Case {
  const char* name;
  std::string_view text;
  std::string_view data;
  std::string_view want;
};

const std::string kMarkedUrl = "#" + std::string(kUnsafeMark);

// Like Case, with an owned result where it is built from the marker word.
struct OwnedCase {
  const char* name;
  std::string_view text;
  std::string_view data;
  std::string want;
};

const std::vector<OwnedCase>& contextCases() {
  static const std::string markHref = "<a href=\"" + kMarkedUrl + "\">";
  static const std::string markName = "<a data-" + std::string(kUnsafeMark) + "=1>";
  static const std::string markCss = "<p style=\"color: " + std::string(kUnsafeMark) + "\">";
  static const std::string markCssUrl = "<p style=\"background: url(" + kMarkedUrl + ")\">";
  static const std::vector<OwnedCase> cases = {
      {"text", "<p>{{.}}</p>", kNasty, "<p>O&#39;Re&#34;il&lt;ly&gt; &amp; a&#43;b</p>"},
      {"text NUL and invalid UTF-8", "{{.}}", "a\0\xff\\"sv, "a\xEF\xBF\xBD\xff\\"},
      {"title", "<title>{{.}}</title>", "</title>&", "<title>&lt;/title&gt;&amp;</title>"},
      {"textarea", "<textarea>{{.}}</textarea>", kNasty,
       "<textarea>O&#39;Re&#34;il&lt;ly&gt; &amp; a&#43;b</textarea>"},
      {"data script", "<script type=\"text/x-template\">{{.}}</script>", "<b>",
       "<script type=\"text/x-template\">&lt;b&gt;</script>"},
      {"double-quoted attribute", "<p title=\"{{.}}\">", kNasty,
       "<p title=\"O&#39;Re&#34;il&lt;ly&gt; &amp; a&#43;b\">"},
      {"single-quoted attribute", "<p title='{{.}}'>", kNasty,
       "<p title='O&#39;Re&#34;il&lt;ly&gt; &amp; a&#43;b'>"},
      {"unquoted attribute", "<p title={{.}}>", "a b=`\t\0\xff"sv,
       "<p title=a&#32;b&#61;&#96;&#9;&#xfffd;&#xfffd;>"},
      {"attribute name", "<a data-{{.}}=1>", kNasty, markName},
      {"attribute name for the token", "<a {{.}}>", kToken, "<a " + std::string(kUnsafeMark) + ">"},
      {"URL", "<a href=\"{{.}}\">", kNasty, "<a href=\"O%27Re%22il%3cly%3e%20&amp;%20a&#43;b\">"},
      {"URL with script scheme", "<a href=\"{{.}}\">", "javascript:alert(1)", markHref},
      {"URL scheme in any case", "<a href=\"{{.}}\">", "JavaScript:alert(1)", markHref},
      {"URL with web scheme", "<img src=\"{{.}}\">", "https://x/a b",
       "<img src=\"https://x/a%20b\">"},
      {"URL later in the path", "<a href=\"/f/{{.}}\">", "javascript:x(1)",
       "<a href=\"/f/javascript:x%281%29\">"},
      {"URL query", "<a href=\"/x?t={{.}}\">", kNasty,
       "<a href=\"/x?t=O%27Re%22il%3cly%3e%20%26%20a%2bb\">"},
      {"URL query skips the scheme test", "<a href=\"/x?t={{.}}\">", "javascript:alert(1)",
       "<a href=\"/x?t=javascript%3aalert%281%29\">"},
      {"form action unquoted", "<form action={{.}}>", "a b", "<form action=a%20b>"},
      {"formaction", "<button formaction='{{.}}'>", "javascript:x",
       "<button formaction='" + kMarkedUrl + "'>"},
      {"bare script", "<script>var t = {{.}};</script>", kNasty,
       "<script>var t = \"O'Re\\\"il\\u003cly\\u003e \\u0026 a+b\";</script>"},
      {"bare script token", "<script>var t = {{.}};</script>", kToken,
       "<script>var t = \"d41d8cd98f00b204e9800998ecf8427e\";</script>"},
      {"JSON script", "<script type=\"application/json\">{{.}}</script>", "</script>",
       "<script type=\"application/json\">\"\\u003c/script\\u003e\"</script>"},
      {"event attribute", "<a onclick=\"f({{.}})\">", kToken,
       "<a onclick=\"f(&#34;d41d8cd98f00b204e9800998ecf8427e&#34;)\">"},
      {"JS double-quoted string", "<script>s = \"{{.}}\"</script>", kNasty,
       "<script>s = \"O\\u0027Re\\u0022il\\u003cly\\u003e \\u0026 a\\u002bb\"</script>"},
      {"JS single-quoted string", "<script>s = '{{.}}'</script>", "\n/\\",
       "<script>s = '\\n\\/\\\\'</script>"},
      {"JS string in event attribute", "<a onclick=\"s='{{.}}'\">", "'&",
       "<a onclick=\"s='\\u0027\\u0026'\">"},
      {"JS regexp", "<script>r = /^{{.}}$/</script>", "a.b(c)",
       "<script>r = /^a\\.b\\(c\\)$/</script>"},
      {"CSS value in style attribute", "<p style=\"color: {{.}}\">", kNasty, markCss},
      {"CSS value keyword", "<style>p { color: {{.}} }</style>", "red",
       "<style>p { color: red }</style>"},
      {"CSS value token", "<style>p { color: #{{.}} }</style>", kToken,
       "<style>p { color: #d41d8cd98f00b204e9800998ecf8427e }</style>"},
      {"CSS string", "<style>p { font-family: \"{{.}}\" }</style>", kNasty,
       "<style>p { font-family: \"O\\27Re\\22il\\3cly\\3e  \\26  a\\2b b\" }</style>"},
      {"CSS url", "<p style=\"background: url({{.}})\">", "javascript:x", markCssUrl},
      {"CSS url path", "<style>p { background: url('/i/{{.}}') }</style>", "a'b",
       "<style>p { background: url('/i/a%27b') }</style>"},
      {"HTML comment drops the value", "<!-- c {{.}} -->x<!--y-->z", kNasty, "xz"},
      {"JS comments drop the value", "<script>a(); // {{.}}\n/* {{.}} */b()</script>", kNasty,
       "<script>a(); \n b()</script>"},
  };
  return cases;
}

TEST(TmplExecute, EscapesForEachContext) {
  for (const OwnedCase& tc : contextCases()) {
    SCOPED_TRACE(tc.name);
    auto r = render(tc.text, tc.data);
    EXPECT_TRUE(r.result.has_value()) << r.result.error().text();
    EXPECT_EQ(r.out, tc.want);
  }
}

// The token is made of characters no escaping touches: it appears as is
// everywhere except where a script needs a string expression.
TEST(TmplExecute, TokenPassesEveryContextUnchanged) {
  for (std::string_view text :
       {"{{.}}", "<title>{{.}}</title>", "<p title=\"{{.}}\">", "<p title={{.}}>",
        "<a href=\"{{.}}\">", "<a href=\"/x?t={{.}}\">", "<script>s = '{{.}}'</script>",
        "<script>r = /{{.}}/</script>", "<style>p { color: {{.}} }</style>",
        "<style>p { font-family: '{{.}}' }</style>", "<p style=\"background: url({{.}})\">"}) {
    SCOPED_TRACE(text);
    auto r = render(text, kToken);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
    std::string want(text);
    want.replace(want.find("{{.}}"), 5, kToken);
    EXPECT_EQ(r.out, want);
  }
}

TEST(TmplExecute, SyntaxFeatures) {
  const Case cases[] = {
      {"empty template", "", kToken, ""},
      {"white space only", " \n\t\r\n", kToken, " \n\t\r\n"},
      {"only a comment", "{{/* nothing */}}", kToken, ""},
      {"no actions", "<p>Hello & <b>bye</b></p>\n", kToken, "<p>Hello & <b>bye</b></p>\n"},
      {"spaced dot", "[{{ . }}]", "x", "[x]"},
      {"comment", "a{{/* one\ntwo */}}b", "", "ab"},
      {"trim both sides", "a \n\t{{- . -}}\r\n b", "x", "axb"},
      {"trim left only", "a  {{- .}}  b", "x", "ax  b"},
      {"trim right only", "a  {{. -}}  b", "x", "a  xb"},
      {"trimmed comment", "a\n{{- /* c */ -}}\nb", "", "ab"},
      {"dash without space is no trim marker", "a {{.}} -}}", "x", "a x -}}"},
      {"if true", "{{if .}}yes{{else}}no{{end}}", "v", "yes"},
      {"if false", "{{if .}}yes{{else}}no{{end}}", "", "no"},
      {"if without else", "[{{if .}}yes{{end}}]", "", "[]"},
      {"else if", "{{if .}}a{{else if .}}b{{else}}c{{end}}", "", "c"},
      {"with", "{{with .}}<b>{{.}}</b>{{end}}", "<", "<b>&lt;</b>"},
      {"with empty", "{{with .}}x{{else}}none{{end}}", "", "none"},
      {"nested", "{{if .}}{{with .}}{{if .}}{{.}}{{end}}{{end}}{{end}}", "v", "v"},
      {"branches in an attribute", "<a href=\"{{if .}}/a{{else}}/b{{end}}?t={{.}}\">", "x",
       "<a href=\"/a?t=x\">"},
      {"HTML comments removed", "<!-- hdr -->\n<html>", "", "\n<html>"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = render(tc.text, tc.data);
    EXPECT_TRUE(r.result.has_value()) << r.result.error().text();
    EXPECT_EQ(r.out, tc.want);
  }
}

TEST(TmplExecute, ExecutionErrorKeepsWhatWasWritten) {
  const Case cases[] = {
      {"field", "<p>{{.Foo}}</p>", "<p>",
       "template: upload.gtpl:1:5: executing \"upload.gtpl\" at <.Foo>: can't evaluate field Foo "
       "in type string"},
      {"field chain after a value", "{{.}}\n  {{ .A.B }}", "v\n  ",
       "template: upload.gtpl:2:5: executing \"upload.gtpl\" at <.A.B>: can't evaluate field A in "
       "type string"},
      {"field as condition", "a{{if .X}}b{{end}}", "a",
       "template: upload.gtpl:1:6: executing \"upload.gtpl\" at <.X>: can't evaluate field X in "
       "type string"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = render(tc.text, "v");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().text(), tc.want);
    EXPECT_EQ(r.out, tc.data);  // the partial output
  }
}

// Collects writes separately, to show that output streams piece by piece.
class RecordingSink final : public Sink {
 public:
  void write(std::string_view bytes) override { pieces.emplace_back(bytes); }
  std::vector<std::string> pieces;
};

TEST(TmplExecute, StreamsTextAndValuesInOrder) {
  auto t = Template::parse("upload.gtpl", "<p>{{.}}</p>{{if .}}!{{end}}");
  ASSERT_TRUE(t.has_value());
  RecordingSink sink;
  ASSERT_TRUE(t->execute(sink, "v").has_value());
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{"<p>", "v", "</p>", "!"}));
}

TEST(TmplExecute, ContextErrorsWriteNothing) {
  const Case cases[] = {
      {"unclosed attribute", "<p>x</p><a href=\"{{.}}", "",
       "template: upload.gtpl: ends in a non-text context: {Url DoubleQuote url=PreQuery "
       "attr=Url}"},
      {"unclosed tag", "<p>x</p><a ", "",
       "template: upload.gtpl: ends in a non-text context: {Tag}"},
      {"unclosed script", "<p>{{.}}</p><script>", "",
       "template: upload.gtpl: ends in a non-text context: {Js element=Script}"},
      {"template literal", "<p>x</p>\n<script>\n  s = `a{{.}}`</script>", "",
       "template: upload.gtpl:3:10: {{.}} appears in a JS template literal"},
      {"field in template literal", "<p>x</p><script>`{{ .Foo }}`</script>", "",
       "template: upload.gtpl:1:20: {{.Foo}} appears in a JS template literal"},
      {"tag name", "<p>x</p><{{.}}>", "",
       "template: upload.gtpl:1:11: {{.}} appears in a tag name"},
      {"ambiguous URL", "<p>x</p><a href=\"{{if .}}/a{{end}}{{.}}\">", "",
       "template: upload.gtpl:1:36: {{.}} appears in an ambiguous context within a URL"},
      {"branches disagree", "<p>x</p>{{if .}}<a href=\"{{end}}\">", "",
       "template: upload.gtpl:1:10: {{if}} branches end in different contexts: {Url "
       "DoubleQuote attr=Url}, {Text}"},
      {"if in attribute name", "<p>x</p><a on{{if .}}click{{end}}=\"x\">", "",
       "template: upload.gtpl:1:15: {{if}} appears inside a tag or attribute name"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = render(tc.text, kToken);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().text(), tc.want);
    EXPECT_EQ(r.out, "");
  }
}

TEST(TmplExecute, TemplateIsReusable) {
  auto t = Template::parse("upload.gtpl", "<b>{{.}}</b>");
  ASSERT_TRUE(t.has_value());
  for (std::string_view data : {"a", "<", ""}) {
    SCOPED_TRACE(data);
    StringSink sink;
    ASSERT_TRUE(t->execute(sink, data).has_value());
    std::string want = "<b>";
    escapeHtml(data, want);
    EXPECT_EQ(sink.text, want + "</b>");
  }
}

}  // namespace
}  // namespace tmpl
