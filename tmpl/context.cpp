/*
 * Turns a context into text by looking up each enum value in a table of names. The state is
 * written first, then the fields that differ from a default-constructed context, in a fixed order.
 */
#include "tmpl/context.hpp"

#include <iterator>
#include <string_view>

namespace tmpl {
namespace {

// Indexed by the enum's numeric value, so each table must keep the order of its enum in the
// header.
constexpr std::string_view kStateNames[] = {
    "Text",        "TagName",  "Tag",       "AttrName",  "AfterName",  "BeforeValue",
    "HtmlComment", "RCData",   "Attr",      "Url",       "Js",         "JsDqStr",
    "JsSqStr",     "JsRegexp", "JsTmplLit", "JsLineCmt", "JsBlockCmt", "Css",
    "CssDqStr",    "CssSqStr", "CssDqUrl",  "CssSqUrl",  "CssUrl",     "CssBlockCmt",
};
constexpr std::string_view kDelimNames[] = {"None", "DoubleQuote", "SingleQuote", "Space"};
constexpr std::string_view kUrlPartNames[] = {"None", "PreQuery", "QueryOrFrag", "Unknown"};
constexpr std::string_view kAttrNames[] = {"None", "Plain", "Script", "Style", "Url", "ScriptType"};
constexpr std::string_view kElementNames[] = {"None", "Script", "Style", "Textarea", "Title"};

template <class E, std::size_t N>
std::string_view nameOf(const std::string_view (&names)[N], E e) {
  auto i = static_cast<std::size_t>(e);
  // A value beyond the table gives "?" instead of reading past its end.
  return i < N ? names[i] : "?";
}

}  // namespace

std::string describe(const Context& c) {
  const Context d;
  std::string s = "{";
  s += nameOf(kStateNames, c.state);
  // The parentheses are needed because += groups from the right. JS code in a script where '/'
  // divides gives "{Js jsCtx=DivOp element=Script}".
  if (c.delim != d.delim) (s += ' ') += nameOf(kDelimNames, c.delim);
  if (c.urlPart != d.urlPart) (s += " url=") += nameOf(kUrlPartNames, c.urlPart);
  // JsCtx has two values, so one that differs from the default is DivOp.
  if (c.jsCtx != d.jsCtx) s += " jsCtx=DivOp";
  if (c.attr != d.attr) (s += " attr=") += nameOf(kAttrNames, c.attr);
  if (c.element != d.element) (s += " element=") += nameOf(kElementNames, c.element);
  if (c.inCharClass) s += " inCharClass";
  if (c.scriptData) s += " scriptData";
  s += '}';
  return s;
}

}  // namespace tmpl
