// Inserting a value: which escaping it gets in each context, and the
// context after it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tmpl/context.hpp"
#include "tmpl/value.hpp"

namespace tmpl {

// The escaping proper, before the value is fitted into its attribute.
enum class Inner : std::uint8_t {
  Identity,     // text, RCDATA, plain attribute values: only the outer HTML escaping
  Elide,        // inside a comment that the page drops: nothing is written
  Mark,         // attribute name: the fixed marker
  UrlStart,     // start of a URL: scheme filter, then normalisation
  UrlPath,      // later in a URL, before '?' or '#': normalisation
  UrlQuery,     // query or fragment: component encoding
  JsValue,      // JS expression: a JSON string
  JsString,     // inside a JS string literal
  JsRegexp,     // inside a JS regexp literal
  CssValue,     // CSS property value: the value filter
  CssStrStart,  // start of a CSS string (it may hold a URL): scheme filter, then CSS escaping
  CssString,    // later in a CSS string
};

// How the escaped value is fitted into the attribute it stands in, if any.
enum class Outer : std::uint8_t { None, Html, HtmlUnquoted };

struct Escaper {
  Inner inner = Inner::Identity;
  Outer outer = Outer::None;

  bool operator==(const Escaper&) const = default;
};

// A context in which a value starts something the text alone has not yet
// decided: after "=" the unquoted value begins, after a name a new attribute.
Context nudge(Context c);

// The escaper for a value inserted in (nudged) context `c`, or the reason no
// escaping is safe there, worded to follow the action's text, as in
// "appears in a JS template literal".
std::expected<Escaper, std::string> escaperFor(const Context& c);

// The context after a value inserted in (nudged) context `c`.
Context afterValue(Context c);

// Appends the escaped form of `v` to `out`.
void applyEscaper(const Escaper& e, std::string_view v, std::string& out);

// Appends `v` as an action inserts it: in JS code a number or boolean as a JS
// literal set off by spaces (so it can't run into a neighbouring word), nil as
// nothing, anything else as its text; then through the escaper.
void insertValue(const Escaper& e, const Value& v, std::string& out);

}  // namespace tmpl
