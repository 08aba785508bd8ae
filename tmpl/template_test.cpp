/*
 * Checks what templates print, from source text to output bytes. The helper render parses a
 * template, executes it against one string and hands back the text written together with the
 * result. Tables of cases go through it and compare the output, the error text or both. The rows
 * of contextCases serve two tests: one inserts the data value directly, the other produces the
 * same value in other ways. A custom sink shows the order of separate writes, and the last test
 * runs one parsed template several times.
 */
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
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  // The message after << is evaluated only on failure, so error() isn't called on a template that
  // parsed.
  EXPECT_TRUE(t.has_value()) << t.error().text();
  if (!t) return {"", {}};
  StringSink sink;
  auto r = t->execute(sink, data);
  // The text is returned even when execution failed, since the error tests check how much had been
  // written by then.
  return {sink.text, r};
}

struct Case {
  const char* name;
  std::string_view text;
  std::string_view data;
  std::string_view want;
};

// Expected in place of a refused URL. With the '#' in front the mark is only a fragment, so such a
// link stays on the same page.
const std::string kMarkedUrl = "#" + std::string(kUnsafeMark);

// Like Case, with an owned result where it is built from the marker word.
struct OwnedCase {
  const char* name;
  std::string_view text;
  std::string_view data;
  // Some rows join literals with the mark at run time; a view of such a temporary would dangle
  // once the row is built.
  std::string want;
};

// Built on the first call and then shared by reference, so both tests read the same rows. The mark
// strings come before the table because its rows copy them.
const std::vector<OwnedCase>& contextCases() {
  static const std::string markHref = "<a href=\"" + kMarkedUrl + "\">";
  static const std::string markName = "<a data-" + std::string(kUnsafeMark) + "=1>";
  static const std::string markCss = "<p style=\"color: " + std::string(kUnsafeMark) + "\">";
  static const std::string markCssUrl = "<p style=\"background: url(" + kMarkedUrl + ")\">";
  // Data with a NUL has the sv suffix, as conversion from a plain literal would stop at the NUL.
  // The U+2028 text is split into two literals so that the b after \xA8 isn't read as another hex
  // digit. In the CSS strings a space ends a hex escape when the next character could be taken as
  // part of it: '+' before b gives \2b and a space, while a quote before R gives just \27.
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
      {"text U+2028 stays", "<p>{{.}}</p>",
       "a\xE2\x80\xA8"
       "b",
       "<p>a\xE2\x80\xA8"
       "b</p>"},
      {"bare script separators, NUL and invalid UTF-8", "<script>var t = {{.}};</script>",
       "\xE2\x80\xA8\0\xff"sv, "<script>var t = \"\\u2028\\u0000\\ufffd\";</script>"},
      {"JS string separators and NUL", "<script>s = '{{.}}'</script>", "\xE2\x80\xA9\0"sv,
       "<script>s = '\\u2029\\u0000'</script>"},
      {"URL NUL and invalid UTF-8", "<a href=\"{{.}}\">", "/a\0\xff"sv, "<a href=\"/a%00%ff\">"},
      {"CSS string a+b", "<p style=\"content: '{{.}}'\">", "a+b",
       "<p style=\"content: 'a\\2b b'\">"},
      {"CSS string with a script URL", "<style>p { background: url(\"{{.}}\") }</style>",
       "javascript:alert(1)", "<style>p { background: url(\"" + kMarkedUrl + "\") }</style>"},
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

// A template constant for the bytes of `v`, in the interpreted-string syntax.
std::string constant(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "\"";
  for (char c : v) {
    // A plain char may be signed, and the shift below would then turn a byte such as 0xff into a
    // negative index. As unsigned, 0xff gives the digits 15 and 15, written \xff.
    auto b = static_cast<unsigned char>(c);
    // Quotes and backslashes are escaped so that they don't end or alter the literal. Bytes
    // outside printable ASCII become \x with two digits, zero-padded: a tab is written \x09.
    if (c == '"' || c == '\\') {
      (s += '\\') += c;
    } else if (b < 0x20 || b >= 0x7f) {
      ((s += "\\x") += kHex[b >> 4]) += kHex[b & 15];
    } else {
      s += c;
    }
  }
  return s + "\"";
}

// The escaping belongs to the place a value is inserted, not to how it was
// computed: a constant, a function's result, a variable or a called template's
// output all come out as the data value does.
TEST(TmplExecute, EscapesValuesWhateverProducesThem) {
  for (const OwnedCase& tc : contextCases()) {
    SCOPED_TRACE(tc.name);
    const std::string lit = constant(tc.data);
    // Each entry stands in for the dot action and yields the same bytes. The else branch of the
    // with repeats the constant, so both branches leave the same context behind; in a URL,
    // inserting something and inserting nothing would not.
    const std::string variants[] = {
        "{{" + lit + "}}",
        "{{print " + lit + "}}",
        "{{" + lit + " | printf \"%s\"}}",
        "{{$v := " + lit + "}}{{$v}}",
        "{{with " + lit + "}}{{.}}{{else}}{{" + lit + "}}{{end}}",
        "{{template \"v\" " + lit + "}}",
    };
    // Blocks and calls can't stand in an attribute name (see ContextErrorsWriteNothing).
    const bool inName = std::string_view(tc.name).starts_with("attribute name");
    for (const std::string& action : variants) {
      SCOPED_TRACE(action);
      if (inName && (action.starts_with("{{with") || action.starts_with("{{template"))) continue;
      std::string text(tc.text);
      // A row may hold the dot action more than once, as the JS comments row does. 5 is the length
      // of {{.}}.
      for (auto at = text.find("{{.}}"); at != std::string::npos; at = text.find("{{.}}", at)) {
        text.replace(at, 5, action);
        // Step past the inserted text: the with variant contains {{.}} itself, and searching it
        // again would replace without end.
        at += action.size();
      }
      text += "{{define \"v\"}}{{.}}{{end}}";
      // The data differs from the row's value, so matching output must come from the action.
      auto r = render(text, "unused");
      EXPECT_TRUE(r.result.has_value()) << r.result.error().text();
      EXPECT_EQ(r.out, tc.want);
    }
  }
}

// A template called in several places is escaped for each of them.
TEST(TmplExecute, CalledTemplatesEscapeForTheirCallSite) {
  // One body, {{.}}, is expected as HTML text in one call and as a refused URL in the next.
  // Context also crosses a call both ways: after a callee has printed ?t= the value a&b is escaped
  // for a query, as a%26b, and a callee that opens an href leaves its caller inside the URL.
  const OwnedCase cases[] = {
      {"text and URL",
       "{{define \"t\"}}{{.}}{{end}}<p>{{template \"t\" .}}</p><a href=\"{{template \"t\" .}}\">",
       "javascript:x<", "<p>javascript:x&lt;</p><a href=\"#" + std::string(kUnsafeMark) + "\">"},
      {"script and attribute",
       "{{define \"t\"}}{{.}}{{end}}<script>v={{template \"t\" .}}</script><p title='{{template "
       "\"t\" .}}'>",
       "a\"b", "<script>v=\"a\\\"b\"</script><p title='a&#34;b'>"},
      {"literal text of the callee read in the caller's context",
       "{{define \"q\"}}?t={{end}}<a href=\"/x{{template \"q\"}}{{.}}\">", "a&b",
       "<a href=\"/x?t=a%26b\">"},
      {"the callee's end context flows back",
       "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">", "javascript:x",
       "<a href=\"#" + std::string(kUnsafeMark) + "\">"},
      {"a block is a call", "<p title=\"{{block \"b\" .}}{{.}}{{end}}\">", "<",
       "<p title=\"&lt;\">"},
  };
  for (const OwnedCase& tc : cases) {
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
    // ASSERT leaves the whole test, so the texts after a failing one aren't tried.
    ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
    std::string want(text);
    want.replace(want.find("{{.}}"), 5, kToken);
    EXPECT_EQ(r.out, want);
  }
}

// Empty data counts as false for if and with, which is how rows reach the else branches. Trim
// marks remove line breaks as well as spaces, on their own side only. A ' -}}' that follows a
// closed action is plain text and is printed. Removing an HTML comment leaves the newline after
// it.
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

// Output is written as execution goes, so text before the failing action has already reached the
// sink. In these rows data holds that partial output and want the error text; the value rendered
// is v. Lines count from 1 and columns from 0: five characters stand before .Foo in the first row,
// hence 1:5. A chain fails at its first field, so .A.B names A.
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
  // The bytes are copied, so the record doesn't depend on the view staying valid after the call.
  void write(std::string_view bytes) override { pieces.emplace_back(bytes); }
  std::vector<std::string> pieces;
};

TEST(TmplExecute, StreamsTextAndValuesInOrder) {
  auto t = Template::parse("upload.gtpl", "<p>{{.}}</p>{{if .}}!{{end}}");
  ASSERT_TRUE(t.has_value());
  RecordingSink sink;
  ASSERT_TRUE(t->execute(sink, "v").has_value());
  // The texts </p> and ! are printed one after the other but arrive as two writes, since the if
  // action stands between them in the source.
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{"<p>", "v", "</p>", "!"}));
}

// Contexts are worked out for the whole template before the first write, so even rows that begin
// with plain text expect no output. Parsing succeeds; the error comes from execute. It also wins
// over an evaluation error: .Foo in a template literal is reported for its place, not as an
// unknown field. Branches must agree because the text after them is read only one way, and it
// can't be both inside a URL and plain text.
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
      {"constant in a template literal", "<script>\n`${x} {{\"c\" | print}}`</script>", "",
       "template: upload.gtpl:2:8: {{\"c\" | print}} appears in a JS template literal"},
      {"template literal inside a called template",
       "{{define \"t\"}}\n {{.}}{{end}}<script>`{{template \"t\" .}}`</script>", "",
       "template: upload.gtpl:2:3: {{.}} appears in a JS template literal"},
      {"called template missing", "<p>{{template \"nope\" .}}</p>", "",
       "template: upload.gtpl:1:5: no such template \"nope\""},
      {"range body changes the context", "<p>{{range .}}<a href=\"{{end}}\">", "",
       "template: upload.gtpl:1:5: {{range}} branches end in different contexts: {Url "
       "DoubleQuote attr=Url}, {Text}"},
      {"callee ends elsewhere when called in itself",
       "{{define \"r\"}}{{template \"r\"}}<a href=\"{{end}}{{template \"r\"}}\">", "",
       "template: upload.gtpl:1:48: cannot compute output context for template r"},
      {"template in attribute name",
       "{{define \"t\"}}ef{{end}}<p>x</p><a hr{{template \"t\"}}=\"x\">", "",
       "template: upload.gtpl:1:38: {{template}} appears inside a tag or attribute name"},
      {"if in attribute name", "<p>x</p><a on{{if .}}click{{end}}=\"x\">", "",
       "template: upload.gtpl:1:15: {{if}} appears inside a tag or attribute name"},
  };
  // The data column isn't used here: kToken is rendered in every row.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = render(tc.text, kToken);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().text(), tc.want);
    EXPECT_EQ(r.out, "");
  }
}

// A parsed template must not change by being run. The '<' would show escaping applied twice, and
// the empty value text left over from an earlier run. The expected text comes from escapeHtml
// itself, so this checks repetition and not the escaping rules.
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
