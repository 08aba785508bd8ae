// The template language: actions, pipelines, variables, constants and
// functions, each rendered or refused as page authors know it.
#include <gtest/gtest.h>

#include <string>

#include "tmpl/template.hpp"

namespace tmpl {
namespace {

using namespace std::string_view_literals;

// The expected results depend on this text: it is 32 bytes long, starts with "d41d", and its first
// byte is 100. It holds nothing that HTML escaping changes, so it shows up unaltered where a case
// prints it. Another value means going through both tables again.
constexpr std::string_view kToken = "d41d8cd98f00b204e9800998ecf8427e";

// One template that must render without an error. `want` is the entire output after contextual
// escaping, not the bare result of the action: a plus sign in HTML text is expected as "&#43;", so
// 1e6 appears as "1e&#43;06".
struct Case {
  const char* name;
  std::string_view text;
  std::string_view want;
};

// Returns what was written even when execution fails, which lets the tests check the output before
// an error. `*error` is set only on failure and isn't cleared on success, so a caller that expects
// no error has to pass an empty string.
std::string render(std::string_view text, std::string_view data, std::string* error) {
  // The name is part of the expected error texts, where it stands both before the position and as
  // the template being executed. Changing it here breaks the entries of kFails.
  auto t = Template::parse("upload.gtpl", text);
  if (!t) {
    *error = "parse: " + t.error().text();
    // Nothing has run yet, so there is no output. The "parse: " prefix keeps a template that fails
    // to parse from being taken for one that fails while running, since the expected execution
    // errors begin with "template: ".
    return {};
  }
  StringSink sink;
  auto r = t->execute(sink, data);
  if (!r) *error = r.error().text();
  return sink.text;
}

// Every case runs with the token as its data value.
const Case kRenders[] = {
    // Actions.
    {"if else", "{{if .}}y{{else}}n{{end}}", "y"},
    {"if on a comparison", "{{if eq . \"x\"}}y{{else}}n{{end}}", "n"},
    {"else if chain", "{{if eq 1 2}}a{{else if eq 1 1}}b{{else}}c{{end}}", "b"},
    {"with sets dot", "{{with len .}}{{.}}{{end}}", "32"},
    {"with else", "{{with \"\"}}x{{else}}empty{{end}}", "empty"},
    {"else with", "{{with 0}}a{{else with 5}}{{.}}{{end}}", "5"},
    {"define and template", "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" \"v\"}}", "[v]"},
    {"template without argument", "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\"}}", "[]"},
    {"template passing dot", "{{define \"t\"}}{{len .}}{{end}}{{template \"t\" .}}", "32"},
    {"defined after use", "{{template \"t\" 1}}{{define \"t\"}}[{{.}}]{{end}}", "[1]"},
    {"block", "a{{block \"b\" \"v\"}}({{.}}){{end}}z", "a(v)z"},
    {"only a define", "{{define \"t\"}}x{{end}}", ""},
    {"white space around defines", "\n{{define \"t\"}}x{{end}}\n", "\n\n"},
    {"comment and trim", "a {{- /* c */ -}} b", "ab"},
    // Pipelines.
    {"pipeline into printf", "{{. | printf \"%.4s\"}}", "d41d"},
    {"three stages", "{{\"abc\" | len | printf \"%03d\"}}", "003"},
    {"parenthesized", "{{printf \"%d-%d\" (len .) (len \"ab\")}}", "32-2"},
    // Variables.
    {"declare and use", "{{$x := \"a\"}}{{$x}}", "a"},
    {"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
    {"assign inside a block reaches out", "{{$x := 1}}{{if .}}{{$x = 2}}{{end}}{{$x}}", "2"},
    {"declare inside a block stays in", "{{$x := 1}}{{if .}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
    {"dollar is the data", "{{with 5}}{{$}}{{end}}", kToken},
    {"dollar of a called template", "{{define \"t\"}}{{$}}{{end}}{{template \"t\" 7}}", "7"},
    {"if declares", "{{if $n := len .}}{{$n}}{{end}}", "32"},
    // Constants.
    {"strings", "{{\"a\\tb\"}}|{{'x'}}|{{`r\\n`}}", "a\tb|120|r\\n"},
    {"string escapes", "{{\"\\x41\\u00e9\\U0001F600\\101\"}}",
     "A\xC3\xA9\xF0\x9F\x98\x80"
     "A"},
    {"numbers", "{{1}} {{-2}} {{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}}",
     "1 -2 31 15 15 5 1000"},
    {"floats", "{{1.5}} {{2.0}} {{1e6}} {{1e-5}} {{123456.0}} {{.25}}",
     "1.5 2 1e&#43;06 1e-05 123456 0.25"},
    {"booleans", "{{true}} {{false}}", "true false"},
    // Functions.
    {"and or", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"z\"}} {{or 0 \"\"}}", "0 2 z "},
    {"and stops early", "{{and 0 (len 3)}}", "0"},
    {"or stops early", "{{or 1 (len 3)}}", "1"},
    {"not", "{{not 0}} {{not .}}", "true false"},
    {"len", "{{len .}} {{len \"\"}} {{len \"é\"}}", "32 0 2"},
    {"index", "{{index . 0}} {{index \"abc\" 2}} {{index \"ab\"}}", "100 99 ab"},
    {"slice", "{{slice . 0 4}}|{{slice \"abc\" 1}}|{{slice \"abc\"}}|{{slice \"abc\" 3}}",
     "d41d|bc|abc|"},
    {"print", "{{print 1 2 \"a\" \"b\" 3 true}}", "1 2ab3 true"},
    {"print nil", "{{print nil}}", "&lt;nil&gt;"},
    {"println", "{{println 1 \"a\"}}", "1 a\n"},
    {"printf verbs",
     "{{printf \"%d|%5d|%-3d|%03d|%x|%X|%o|%b|%c|%q|%U\" 42 42 7 7 255 255 8 5 65 65 65}}",
     "42|   42|7  |007|ff|FF|10|101|A|&#39;A&#39;|U&#43;0041"},
    {"printf integer precision", "{{printf \"%.5d|%.3x|%8.4d|%.0d|%+.2d\" -42 255 7 0 3}}",
     "-00042|0ff|    0007||&#43;03"},
    {"printf strings",
     "{{printf \"%s|%q|%x|%.2s|%5s|%-5s|\" \"ab\" \"a\\n\" \"hi\" \"abc\" \"x\" \"y\"}}",
     "ab|&#34;a\\n&#34;|6869|ab|    x|y    |"},
    {"printf floats",
     "{{printf \"%f|%.2f|%e|%g|%v|%6.1f\" 1.5 3.14159 1234.5678 0.00001 2.5 9.99}}",
     "1.500000|3.14|1.234568e&#43;03|1e-05|2.5|  10.0"},
    {"printf bool and percent", "{{printf \"%t %v %%\" true false}}", "true false %"},
    {"printf wrong verbs", "{{printf \"%d %s %z\" \"x\" 1 true}}",
     "%!d(string=x) %!s(int=1) %!z(bool=true)"},
    {"printf missing and extra", "{{printf \"%d %d\" 1}}|{{printf \"x\" 1 \"a\"}}",
     "1 %!d(MISSING)|x%!(EXTRA int=1, string=a)"},
    {"html", "{{html \"<a href='x'>&\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;"},
    {"js", "<p>{{js \"'\\\"<>&=\\\\\\n\"}}</p>",
     "<p>\\&#39;\\&#34;\\u003C\\u003E\\u0026\\u003D\\\\\\u000A</p>"},
    {"js beyond ASCII", "{{js \"\\xc3\\xa9\\u00ad\\xff\\t\"}}", "\xc3\xa9\\u00AD\\uFFFD\\u0009"},
    {"urlquery", "{{urlquery \"a b&c=d/é\"}}", "a&#43;b%26c%3Dd%2F%C3%A9"},
    {"urlquery in a URL is not encoded twice", "<a href=\"/x?q={{urlquery \"a b\"}}\">",
     "<a href=\"/x?q=a&#43;b\">"},
    {"html in text is not escaped twice", "<p>{{\"<b>\" | html}}</p>", "<p>&lt;b&gt;</p>"},
    {"eq ne", "{{eq 1 1}} {{eq \"a\" \"b\" \"a\"}} {{eq (index . 0) 100}} {{ne . \"x\"}}",
     "true true true true"},
    {"ordering", "{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}}", "true true true false"},
};

// Some cases prove that something did not happen. In `and 0 (len 3)` the call of len would fail on
// a number, so the result "0" shows that the operand was left alone. In "declare inside a block
// stays in" the inner variable prints 2 and the outer one still 1, hence "21".
TEST(TmplLanguage, Renders) {
  for (const Case& tc : kRenders) {
    // All cases share the same two checks, so the name is what tells in a failure message which of
    // them went wrong.
    SCOPED_TRACE(tc.name);
    // Made anew for each case, or the error of one failing case would be reported again for those
    // after it.
    std::string error;
    // This has to come before the check of `error`, because the call inside it is what fills the
    // string. Being EXPECT and not ASSERT, a mismatch doesn't keep the remaining cases from
    // running.
    EXPECT_EQ(render(tc.text, kToken, &error), tc.want);
    EXPECT_EQ(error, "");
  }
}

// One template that must parse and then fail while running, with both the output up to that point
// and the complete message compared.
struct Failing {
  const char* name;
  std::string_view text;
  // A default-constructed view, whose data() is null, marks a case that the loop doesn't compare.
  // An empty literal has a non-null pointer, so "" is compared and demands that nothing was
  // written before the error.
  std::string_view partial;  // what was written before the error
  // Holds line and column, where the line counts from 1 and the column from 0. In
  // "<p>{{.Foo}}</p>" the dot is the sixth byte of the first line, so the position is 1:5.
  std::string_view error;
};

// The wording tells where a call was refused. A wrong argument count names only the function, as
// in <len>, and lacks "error calling", because the function never ran. A failure inside
// callBuiltin shows the entire call, as in <len 3>, followed by "error calling len: ". `eq 1`
// belongs to the second sort, since its table row allows a single argument.
const Failing kFails[] = {
    {"field of the data", "<p>{{.Foo}}</p>", "<p>",
     "template: upload.gtpl:1:5: executing \"upload.gtpl\" at <.Foo>: can't evaluate field Foo "
     "in type string"},
    {"field of a variable", "a{{$x := 1}}{{$x.Foo}}", "a",
     "template: upload.gtpl:1:14: executing \"upload.gtpl\" at <$x.Foo>: can't evaluate field Foo "
     "in type int"},
    {"field inside a define names it", "{{define \"t\"}}\n {{.A}}{{end}}x{{template \"t\" .}}",
     "x\n ",
     "template: upload.gtpl:2:3: executing \"t\" at <.A>: can't evaluate field A in type string"},
    {"len of a number", "a{{len 3}}", "a",
     "template: upload.gtpl:1:3: executing \"upload.gtpl\" at <len 3>: error calling len: len of "
     "type int"},
    {"len arity", "{{len}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <len>: wrong number of args for "
     "len: want 1 got 0"},
    {"not arity", "{{not 1 2}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <not>: wrong number of args for "
     "not: want 1 got 2"},
    {"and arity", "{{and}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <and>: wrong number of args for "
     "and: want at least 1 got 0"},
    {"printf arity", "{{printf}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <printf>: wrong number of args for "
     "printf: want at least 1 got 0"},
    {"printf format not a string", "{{printf 3}}", "",
     "template: upload.gtpl:1:9: executing \"upload.gtpl\" at <3>: expected string; found 3"},
    {"index out of range", "{{index . 32}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <index . 32>: error calling index: "
     "index out of range: 32"},
    {"index with a string", "{{index . \"a\"}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <index . \"a\">: error calling "
     "index: cannot index slice/array with type string"},
    {"index of a number", "{{index 5 0}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <index 5 0>: error calling index: "
     "can't index item of type int"},
    {"slice bounds reversed", "{{slice . 3 1}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <slice . 3 1>: error calling "
     "slice: invalid slice index: 3 > 1"},
    {"slice with three indexes", "{{slice . 1 2 3}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <slice . 1 2 3>: error calling "
     "slice: cannot 3-index slice a string"},
    {"eq of unlike kinds", "{{eq 1 \"1\"}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <eq 1 \"1\">: error calling eq: "
     "incompatible types for comparison"},
    {"eq alone", "{{eq 1}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <eq 1>: error calling eq: missing "
     "argument for comparison"},
    {"lt of booleans", "{{lt true false}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <lt true false>: error calling lt: "
     "invalid type for comparison"},
    {"nil argument", "{{len nil}}", "",
     "template: upload.gtpl:1:6: executing \"upload.gtpl\" at <nil>: cannot assign nil to "
     "reflect.Value"},
    {"call", "{{call .}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <call .>: error calling call: "
     "non-function . of type string"},
    {"argument to a non-function", "{{. 1}}", "",
     "template: upload.gtpl:1:2: executing \"upload.gtpl\" at <.>: can't give argument to "
     "non-function ."},
    {"range over the string", "x{{range .}}a{{end}}", "x",
     "template: upload.gtpl:1:9: executing \"upload.gtpl\" at <.>: range can't iterate over "
     "d41d8cd98f00b204e9800998ecf8427e"},
    {"range over a number", "{{range $i, $v := 3}}a{{else}}b{{end}}", "",
     "template: upload.gtpl:1:18: executing \"upload.gtpl\" at <3>: range can't iterate over 3"},
    {"template calling itself", "{{define \"x\"}}.{{template \"x\"}}{{end}}{{template \"x\"}}",
     std::string_view(), ""},
};

// Output already written stays in place when an action fails, so a page breaks off in the middle:
// "<p>{{.Foo}}</p>" leaves "<p>" and never reaches the closing tag.
TEST(TmplLanguage, ExecutionErrorsFollowTheOutputSoFar) {
  for (const Failing& tc : kFails) {
    SCOPED_TRACE(tc.name);
    std::string error;
    std::string out = render(tc.text, kToken, &error);
    if (tc.partial.data() == nullptr) continue;  // checked below
    EXPECT_EQ(out, tc.partial);
    EXPECT_EQ(error, tc.error);
  }
}

// Unbounded recursion ends with an error after the output it made, not a crash.
TEST(TmplLanguage, RecursionIsBounded) {
  std::string error;
  std::string out =
      render("{{define \"x\"}}.{{template \"x\"}}{{end}}{{template \"x\"}}", kToken, &error);
  // Each run of x writes one dot before it calls itself, and the main template writes nothing, so
  // the number of dots is the number of nested calls that were let through.
  EXPECT_EQ(out, std::string(kMaxExecDepth, '.'));
  // The message names x and column 17, the inner call: 14 bytes of define, one dot and two braces
  // come before it. The limit was therefore hit inside x and not at the call in the main text.
  EXPECT_EQ(error,
            "template: upload.gtpl:1:17: executing \"x\" at <{{template \"x\"}}>: exceeded maximum "
            "template depth (" +
                std::to_string(kMaxExecDepth) + ")");
  // Two templates calling each other, in an attribute: still bounded, still escaped.
  out = render(
      "{{define \"a\"}}<{{template \"b\" .}}{{end}}{{define \"b\"}}{{template \"a\" .}}{{end}}"
      "<p title=\"{{template \"a\" .}}\">",
      kToken, &error);
  // Only a writes a '<', and it runs at depths 1, 3, 5 and so on while b takes the even ones. Half
  // the limit is exact for an even kMaxExecDepth; an odd one would give one more. The '<' is
  // template text and not an inserted value, so it stays as it is, and the closing quote is never
  // reached.
  EXPECT_EQ(out, "<p title=\"" + std::string(kMaxExecDepth / 2, '<'));
  // `error` still held the first message, which this render replaces. Only the fixed part is
  // looked for, so the check doesn't depend on which of the two templates makes the refused call.
  EXPECT_NE(error.find("exceeded maximum template depth"), std::string::npos) << error;
}

// Precision and width stop at a million: a larger one fills to the bound.
TEST(TmplLanguage, LargestPrecisionFillsToTheBound) {
  std::string error;
  // Precision is the least number of digits and leaves out the sign. The 5,000,000 asked for is
  // cut to 1,000,000, which is 999,999 zeros and the 7, so with the minus the output has 1,000,001
  // bytes.
  EXPECT_EQ(render("{{printf \"%.5000000d\" -7}}", kToken, &error),
            "-" + std::string(999'999, '0') + "7");
  // Going over the bound is not a failure: the number is cut without a message.
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace tmpl
