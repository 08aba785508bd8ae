/*
 * Decides how a value is escaped at its place in the page, and writes it. nudge first settles a
 * context that the value itself moves on, escaperFor turns the result into an inner and an outer
 * step, and afterValue gives the context in which the following text starts. insertValue then
 * makes text of a Value and applyEscaper runs the two steps over it. Contexts are passed and
 * returned by value, so the caller has to carry them along.
 */
#include "tmpl/insert.hpp"

#include "tmpl/escape.hpp"

namespace tmpl {
namespace {

// Space stands for an unquoted attribute value, where blanks and similar bytes would end the value
// and so need the stricter escaping. The quoted forms share the ordinary one.
Outer outerFor(Delim d) {
  switch (d) {
    case Delim::None:
      return Outer::None;
    case Delim::Space:
      return Outer::HtmlUnquoted;
    default:
      return Outer::Html;
  }
}

// CSS strings are included because they may hold a URL, so `urlPart` has to be tracked in them
// too.
bool inUrl(State s) {
  return s == State::Url || s == State::CssUrl || s == State::CssDqUrl || s == State::CssSqUrl ||
         s == State::CssDqStr || s == State::CssSqStr;
}

void applyInner(Inner inner, std::string_view v, std::string& out) {
  switch (inner) {
    case Inner::Identity:
      out += v;
      break;
    case Inner::Elide:
      break;
    case Inner::Mark:
      out += kUnsafeMark;
      break;
    case Inner::UrlStart:
      // A refused scheme drops the whole value. The leading '#' makes what is written instead a
      // mere fragment reference.
      if (!hasSafeScheme(v)) {
        (out += '#') += kUnsafeMark;
        break;
      }
      normalizeUrl(v, out);
      break;
    case Inner::UrlPath:
      normalizeUrl(v, out);
      break;
    case Inner::UrlQuery:
      escapeUrlQuery(v, out);
      break;
    case Inner::JsValue:
      escapeJsValue(v, out);
      break;
    case Inner::JsString:
      escapeJsString(v, out);
      break;
    case Inner::JsRegexp:
      escapeJsRegexp(v, out);
      break;
    case Inner::CssValue:
      filterCssValue(v, out);
      break;
    case Inner::CssStrStart:
      if (!hasSafeScheme(v)) {
        (out += '#') += kUnsafeMark;
        break;
      }
      escapeCssString(v, out);
      break;
    case Inner::CssString:
      escapeCssString(v, out);
      break;
  }
}

}  // namespace

Context nudge(Context c) {
  switch (c.state) {
    case State::AfterName:
      c.state = State::Tag;
      c.attr = AttrKind::None;
      break;
    case State::BeforeValue:
      // No quote came after the "=", so the value is unquoted. It also begins the attribute, which
      // is why the URL part and the JS context go back to their starting states.
      c.delim = Delim::Space;
      c.urlPart = UrlPart::None;
      c.jsCtx = JsCtx::Regexp;
      switch (c.attr) {
        case AttrKind::Url:
          c.state = State::Url;
          break;
        case AttrKind::Script:
          c.state = State::Js;
          break;
        case AttrKind::Style:
          c.state = State::Css;
          break;
        default:
          c.state = State::Attr;
          break;
      }
      break;
    default:
      break;
  }
  return c;
}

std::expected<Escaper, std::string> escaperFor(const Context& c) {
  Outer outer = outerFor(c.delim);
  // Only a value at the very start can set the scheme, so only there is `start`, with its scheme
  // filter, used. Before the query a CSS string keeps CSS escaping while the other states
  // normalise; in a query or fragment both get component encoding.
  auto urlEscaper = [&](Inner start) -> std::expected<Escaper, std::string> {
    switch (c.urlPart) {
      case UrlPart::None:
        return Escaper{start, outer};
      case UrlPart::PreQuery:
        return Escaper{start == Inner::CssStrStart ? Inner::CssString : Inner::UrlPath, outer};
      case UrlPart::QueryOrFrag:
        return Escaper{Inner::UrlQuery, outer};
      case UrlPart::Unknown:
        break;
    }
    return std::unexpected("appears in an ambiguous context within a URL");
  };
  switch (c.state) {
    case State::Text:
    case State::RCData:
      // Outer::Html is given outright, since `outer` is None outside an attribute and Identity
      // with None would copy the value unescaped.
      return Escaper{Inner::Identity, Outer::Html};
    case State::Attr:
      return Escaper{Inner::Identity, outer};
    case State::Tag:
    case State::AttrName:
      return Escaper{Inner::Mark, Outer::None};
    case State::HtmlComment:
    case State::JsLineCmt:
    case State::JsBlockCmt:
    case State::CssBlockCmt:
      return Escaper{Inner::Elide, Outer::None};
    case State::Url:
    case State::CssUrl:
    case State::CssDqUrl:
    case State::CssSqUrl:
      return urlEscaper(Inner::UrlStart);
    case State::CssDqStr:
    case State::CssSqStr:
      return urlEscaper(Inner::CssStrStart);
    case State::Js:
      return Escaper{Inner::JsValue, outer};
    case State::JsDqStr:
    case State::JsSqStr:
      return Escaper{Inner::JsString, outer};
    case State::JsRegexp:
      return Escaper{Inner::JsRegexp, outer};
    case State::Css:
      return Escaper{Inner::CssValue, outer};
    case State::JsTmplLit:
      return std::unexpected("appears in a JS template literal");
    case State::TagName:
      return std::unexpected("appears in a tag name");
    case State::AfterName:
    case State::BeforeValue:
      break;
  }
  return std::unexpected("appears where the context is unknown");
}

Context afterValue(Context c) {
  if (c.state == State::Tag) {
    c.state = State::AttrName;
    c.attr = AttrKind::Plain;
  } else if (c.state == State::Js) {
    // After a complete value a '/' divides; it doesn't open a regexp literal.
    c.jsCtx = JsCtx::DivOp;
  } else if (inUrl(c.state) && c.urlPart == UrlPart::None) {
    c.urlPart = UrlPart::PreQuery;
  }
  return c;
}

void applyEscaper(const Escaper& e, std::string_view v, std::string& out) {
  if (e.outer == Outer::None || e.inner == Inner::Elide || e.inner == Inner::Mark) {
    applyInner(e.inner, v, out);
    return;
  }
  if (e.inner == Inner::Identity) {
    (e.outer == Outer::Html ? escapeHtml : escapeHtmlUnquoted)(v, out);
    return;
  }
  // The browser decodes the attribute's HTML before it reads the URL, script or style inside, so
  // the HTML step must be applied last.
  std::string inner;
  applyInner(e.inner, v, inner);
  (e.outer == Outer::Html ? escapeHtml : escapeHtmlUnquoted)(inner, out);
}

void insertValue(const Escaper& e, const Value& v, std::string& out) {
  if (v.kind == Value::Kind::String) {
    applyEscaper(e, v.s, out);
    return;
  }
  if (v.kind == Value::Kind::Nil) {
    applyEscaper(e, {}, out);
    return;
  }
  std::string text;
  // JsValue would make a quoted string of a number or boolean, so Identity takes its place and
  // only the outer step stays: 42 is written as " 42 ".
  if (e.inner == Inner::JsValue) {
    text = ' ';
    appendValue(v, text);
    text += ' ';
    Escaper outerOnly = e;
    outerOnly.inner = Inner::Identity;
    applyEscaper(outerOnly, text, out);
    return;
  }
  appendValue(v, text);
  applyEscaper(e, text, out);
}

}  // namespace tmpl
