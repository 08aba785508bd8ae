/*
 * Checks advance() in two ways: a table maps whole texts to the context they end in and the bytes
 * kept, and a second test cuts texts in two and expects the same result as in one piece. Both
 * start from a default Context, which stands for HTML text. The second test relies on the returned
 * context, passed into the next call, being all that has to survive between two pieces of text.
 */
#include "tmpl/transition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace tmpl {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of Context
// and not in the unnamed one below. With it a failed EXPECT_EQ shows both contexts as describe()
// words them.
void PrintTo(const Context& c, std::ostream* os) { *os << describe(c); }

namespace {

using S = State;

// The designated initializers in `want` must follow the order in which Context declares its
// fields. A field that a row leaves out has its default value, and the row expects that default;
// `{}` therefore means back in plain HTML text with nothing left over from a tag or script.
struct Case {
  const char* name;
  std::string_view text;
  Context want;
  // A row whose comments are dropped has to spell out the result. An empty string here would say
  // that nothing is kept, which differs from nullptr.
  const char* kept = nullptr;  // what the page keeps; nullptr: the text unchanged
};

const Case kCases[] = {
    {"empty", "", {}},
    {"plain text", "hello, world", {}},
    {"less-than in text", "a < b", {}},
    {"tag name", "<a", {.state = S::TagName}},
    {"lone less-than at end", "x <", {.state = S::TagName}},
    {"in tag", "<a ", {.state = S::Tag}},
    {"attribute name", "<a tit", {.state = S::AttrName, .attr = AttrKind::Plain}},
    {"after name", "<a href ", {.state = S::AfterName, .attr = AttrKind::Url}},
    {"before value", "<a href=", {.state = S::BeforeValue, .attr = AttrKind::Url}},
    {"quoted URL start",
     "<a href=\"",
     {.state = S::Url, .delim = Delim::DoubleQuote, .attr = AttrKind::Url}},
    {"URL path",
     "<a href=\"/x",
     {.state = S::Url,
      .delim = Delim::DoubleQuote,
      .urlPart = UrlPart::PreQuery,
      .attr = AttrKind::Url}},
    {"URL query",
     "<a href='/x?t=",
     {.state = S::Url,
      .delim = Delim::SingleQuote,
      .urlPart = UrlPart::QueryOrFrag,
      .attr = AttrKind::Url}},
    {"form action",
     "<form action=\"",
     {.state = S::Url, .delim = Delim::DoubleQuote, .attr = AttrKind::Url}},
    {"namespaced href",
     "<use xlink:href=\"",
     {.state = S::Url, .delim = Delim::DoubleQuote, .attr = AttrKind::Url}},
    {"single-quoted attribute",
     "<p title='",
     {.state = S::Attr, .delim = Delim::SingleQuote, .attr = AttrKind::Plain}},
    {"unquoted attribute",
     "<p title=x",
     {.state = S::Attr, .delim = Delim::Space, .attr = AttrKind::Plain}},
    {"attribute closed", "<p title=\"a>b\" ", {.state = S::Tag}},
    {"unquoted attribute closed by >", "<p title=x>", {}},
    {"tag closed", "<p class=\"x\">text", {}},
    {"end tag", "</p>", {}},
    {"event handler",
     "<a onclick=\"",
     {.state = S::Js, .delim = Delim::DoubleQuote, .attr = AttrKind::Script}},
    {"string in handler through a reference",
     "<a onclick=\"f(&quot;",
     {.state = S::JsDqStr, .delim = Delim::DoubleQuote, .attr = AttrKind::Script}},
    {"style attribute",
     "<p style=\"color: ",
     {.state = S::Css, .delim = Delim::DoubleQuote, .attr = AttrKind::Style}},
    {"script", "<script>", {.state = S::Js, .element = Element::Script}},
    {"script in upper case", "<SCRIPT>", {.state = S::Js, .element = Element::Script}},
    {"JS double-quoted string",
     "<script>var s = \"a\\\"",
     {.state = S::JsDqStr, .element = Element::Script}},
    {"JS single-quoted string",
     "<script>var s = '",
     {.state = S::JsSqStr, .element = Element::Script}},
    {"after a string",
     "<script>var s = \"a\"",
     {.state = S::Js, .jsCtx = JsCtx::DivOp, .element = Element::Script}},
    {"regexp after operator", "<script>x = /", {.state = S::JsRegexp, .element = Element::Script}},
    {"division after identifier", "<script>x = a /", {.state = S::Js, .element = Element::Script}},
    {"regexp after keyword",
     "<script>return /",
     {.state = S::JsRegexp, .element = Element::Script}},
    {"slash in character class",
     "<script>x = /[/",
     {.state = S::JsRegexp, .element = Element::Script, .inCharClass = true}},
    {"regexp closed",
     "<script>x = /[/]a/g",
     {.state = S::Js, .jsCtx = JsCtx::DivOp, .element = Element::Script}},
    {"template literal", "<script>`a", {.state = S::JsTmplLit, .element = Element::Script}},
    {"JS line comment",
     "<script>a // c",
     {.state = S::JsLineCmt, .jsCtx = JsCtx::DivOp, .element = Element::Script},
     "<script>a "},
    {"JS block comment",
     "<script>/* c",
     {.state = S::JsBlockCmt, .element = Element::Script},
     "<script>"},
    {"JS comments removed",
     "<script>a = 1; // one\nb = 2 /* two */ + c /* x\n y */ d</script>",
     {},
     "<script>a = 1; \nb = 2   + c \n d</script>"},
    {"JS comments kept in handlers", "<a onclick=\"a /* b */ // c\n\">", {}, nullptr},
    {"end tag inside a JS string", "<script>var s = \"</script>", {}},
    {"data script",
     "<script type=\"text/x-template\">",
     {.state = S::RCData, .element = Element::Script}},
    {"JSON script",
     "<script type=\"application/json\">",
     {.state = S::Js, .element = Element::Script}},
    {"comment marks in data script", "<script type=text/plain>/* x */</script>", {}},
    {"style", "<style>", {.state = S::Css, .element = Element::Style}},
    {"CSS string", "<style>p { font-family: \"", {.state = S::CssDqStr, .element = Element::Style}},
    {"CSS url", "<style>p { background: url(", {.state = S::CssUrl, .element = Element::Style}},
    {"CSS quoted url", "<style>p{b:URL( '", {.state = S::CssSqUrl, .element = Element::Style}},
    {"CSS url path",
     "<p style=\"background: url(/a",
     {.state = S::CssUrl,
      .delim = Delim::DoubleQuote,
      .urlPart = UrlPart::PreQuery,
      .attr = AttrKind::Style}},
    {"CSS comment", "<style>/* '", {.state = S::CssBlockCmt, .element = Element::Style}},
    {"title", "<title>", {.state = S::RCData, .element = Element::Title}},
    {"tags inside title are text",
     "<title><a href=\"",
     {.state = S::RCData, .element = Element::Title}},
    {"textarea closed", "<textarea>x</textarea>", {}},
    {"HTML comment", "a<!-- x", {.state = S::HtmlComment}, "a"},
    {"HTML comments removed", "a<!-- <a href=\" -->b<!---->c", {}, "abc"},
};

TEST(TmplTransition, TextToContext) {
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // Fresh for each row because advance() appends to it.
    std::string kept;
    EXPECT_EQ(advance(Context{}, tc.text, kept), tc.want);
    // The nullptr test must come before the conversion, as building a string_view from a null
    // pointer is undefined. The explicit conversion also gives both branches the same type.
    EXPECT_EQ(kept, tc.kept ? std::string_view(tc.kept) : tc.text);
  }
}

// Splitting the text anywhere (as actions do) must not change where it ends. An
// end tag of raw content is only recognised whole, so cuts stop before it.
TEST(TmplTransition, SplitTextEndsInTheSameContext) {
  // None of these texts holds a comment, so cuts fall inside tag names, quoted values, a URL, a JS
  // string and a regexp, but not inside bytes that would be removed.
  for (std::string_view text : {"<a href=\"/x?y\" title='t'>z</a>", "<p style=\"color: red\">",
                                "<script>var s = 'a'; x = /re/;</script>"}) {
    SCOPED_TRACE(text);
    std::string whole;
    Context want = advance(Context{}, text, whole);
    // Without "</script" find() gives npos, the largest size, and min() picks the text's length.
    // In the script text the end tag starts at offset 30, so the last cut tried is 29.
    const std::size_t last = std::min(text.size(), text.find("</script"));
    // Starting at 1 and staying below `last` leaves at least one byte on each side of the cut.
    for (std::size_t cut = 1; cut < last; ++cut) {
      SCOPED_TRACE(cut);
      std::string kept;
      Context mid = advance(Context{}, text.substr(0, cut), kept);
      // The second call continues from `mid` and appends to the same `kept`, so the two outputs
      // join up for the comparison with `whole`.
      EXPECT_EQ(advance(mid, text.substr(cut), kept), want);
      EXPECT_EQ(kept, whole);
    }
  }
}

}  // namespace
}  // namespace tmpl
