// Where an inserted value stands in the HTML output: the state of the small
// machine that reads the literal text of a template.
//
// A Context is a plain value (a struct of small enums) so that contexts can be
// compared, copied into every action's record and joined at the end of branches.
#pragma once

#include <cstdint>
#include <string>

namespace tmpl {

// The kind of text the next byte of output would be.
enum class State : std::uint8_t {
  Text,         // HTML text between tags
  TagName,      // inside the name of a tag
  Tag,          // inside a tag, where an attribute name may start
  AttrName,     // inside an attribute name
  AfterName,    // after an attribute name, before a possible '='
  BeforeValue,  // after '=', before the attribute value
  HtmlComment,  // inside <!-- ... -->
  RCData,       // raw text that is still HTML-escaped: <title>, <textarea>, data scripts
  Attr,         // inside an ordinary attribute value
  Url,          // inside a URL attribute value
  Js,           // JS code
  JsDqStr,      // JS "..." string
  JsSqStr,      // JS '...' string
  JsRegexp,     // JS /.../ literal
  JsTmplLit,    // JS `...` literal
  JsLineCmt,    // JS // comment
  JsBlockCmt,   // JS /* */ comment
  Css,          // CSS code
  CssDqStr,     // CSS "..." string
  CssSqStr,     // CSS '...' string
  CssDqUrl,     // CSS url("...")
  CssSqUrl,     // CSS url('...')
  CssUrl,       // CSS url(...) without quotes
  CssBlockCmt,  // CSS /* */ comment
};

// How the current attribute value ends.
enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, Space };

// Which part of a URL the next byte belongs to.
enum class UrlPart : std::uint8_t {
  None,         // nothing of the URL yet: a scheme may follow
  PreQuery,     // scheme, host or path
  QueryOrFrag,  // after '?' or '#'
  Unknown,      // branches disagree; no value may be inserted here
};

// What a '/' would start in JS code.
enum class JsCtx : std::uint8_t { Regexp, DivOp };

// What the current (or last named) attribute holds.
enum class AttrKind : std::uint8_t { None, Plain, Script, Style, Url, ScriptType };

// The element whose raw content the text is in, or whose start tag is open.
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;
  bool inCharClass = false;  // inside [...] of a JS regexp
  bool scriptData = false;   // the open <script> has a type that is not script

  bool operator==(const Context&) const = default;
};

// A short readable form such as "{Url DoubleQuote attr=Url}", naming the state
// and every field that differs from its default. Used in error texts and tests.
std::string describe(const Context& c);

}  // namespace tmpl
