/*
 * Follows template text through HTML, JS, CSS and URLs to find the context in which each piece
 * ends. advance picks a step by the state of the Context; the step reads a prefix, appends what is
 * kept to the output and updates the Context, until the piece is used up. Tags and attribute
 * values go through stepInTag, raw element content through stepRawContent, and both hand code to
 * advanceCode. The returned Context is where the following text starts, so pieces have to be read
 * in order. Comments in HTML and in script elements are dropped.
 */
#include "tmpl/transition.hpp"

#include <algorithm>
#include <array>

#include "tmpl/scan.hpp"

namespace tmpl {
namespace {

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }
bool isAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }
// Bytes of JS identifiers; every non-ASCII byte counts, as identifiers may hold letters of any
// script.
bool isJsIdent(char ch) {
  return isAlpha(ch) || isDigit(ch) || ch == '_' || ch == '$' ||
         static_cast<unsigned char>(ch) >= 0x80;
}
bool isCssIdent(char ch) { return isAlpha(ch) || isDigit(ch) || ch == '-' || ch == '_'; }

// Only the bytes of a are folded, so b must already be in lower case: SCRIPT matches script, but
// not the other way round.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

std::string lowered(std::string_view s) {
  std::string r(s);
  for (char& ch : r) ch = lower(ch);
  return r;
}

constexpr ByteSet kJsStops("\"'`/");
constexpr ByteSet kCssStops("\"'/(");
constexpr ByteSet kTagNameEnd(" \t\n\r\f/>");
constexpr ByteSet kAttrNameEnd(" \t\n\r\f/>=");
// There is no '/' here: an unquoted value such as /a/b runs on until white space or '>'.
constexpr ByteSet kUnquotedEnd(" \t\n\r\f>");
// The backslash is a stop in the quote sets so that findClose can step over the byte after it.
constexpr ByteSet kDqStrStop("\"\\");
constexpr ByteSet kSqStrStop("'\\");
constexpr ByteSet kTmplStop("`\\");
// Brackets are stops because a '/' inside a character class doesn't end a regexp.
constexpr ByteSet kRegexpStop("/\\[]");
constexpr ByteSet kParenStop(")\\");

// Code, strings and comments run long between stops: the wide scan pays there.
inline std::size_t skipTo(std::string_view s, std::size_t i, const ByteSet& set) {
  return set.find(s, i);
}
// Names in a tag end within a few bytes: the table is quicker there.
inline std::size_t skipName(std::string_view s, std::size_t i, const ByteSet& set) {
  return set.findByTable(s, i);
}

Element classifyElement(std::string_view name) {
  if (equalsNoCase(name, "script")) return Element::Script;
  if (equalsNoCase(name, "style")) return Element::Style;
  if (equalsNoCase(name, "textarea")) return Element::Textarea;
  if (equalsNoCase(name, "title")) return Element::Title;
  return Element::None;
}

// The names are in lower case, as equalsNoCase needs for its second argument.
std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Textarea:
      return "textarea";
    case Element::Title:
      return "title";
    case Element::None:
      break;
  }
  return {};
}

AttrKind classifyAttr(std::string_view rawName, Element element) {
  // Every name that matters is short; a longer one is plain unless it is an event handler.
  char buf[32];
  if (rawName.size() > sizeof buf) {
    return rawName.size() > 2 && lower(rawName[0]) == 'o' && lower(rawName[1]) == 'n'
               ? AttrKind::Script
               : AttrKind::Plain;
  }
  for (std::size_t i = 0; i < rawName.size(); ++i) buf[i] = lower(rawName[i]);
  std::string_view name(buf, rawName.size());
  // The order of the tests decides. type matters only on a script element, names starting with on
  // are handlers before anything else is considered, and after the listed URL names any name
  // containing src, uri or url counts as a URL too. So data-src is a URL and data-id is plain.
  if (element == Element::Script && name == "type") return AttrKind::ScriptType;
  if (name.starts_with("on")) return AttrKind::Script;
  if (name == "style") return AttrKind::Style;
  static constexpr std::array<std::string_view, 20> kUrlAttrs = {
      "href",    "src",        "action",   "formaction", "xlink:href", "cite",  "data",
      "poster",  "background", "codebase", "longdesc",   "usemap",     "icon",  "manifest",
      "profile", "classid",    "archive",  "srcset",     "ping",       "lowsrc"};
  for (std::string_view u : kUrlAttrs) {
    // Comparing the first byte before the rest keeps this cheap for the many plain names.
    if (u.size() == name.size() && u[0] == name[0] && u == name) return AttrKind::Url;
  }
  // Written as i + 3 <= size because size - 3 would wrap around for names under three bytes.
  for (std::size_t i = 0; i + 3 <= name.size(); ++i) {
    std::string_view w = name.substr(i, 3);
    if (w == "src" || w == "uri" || w == "url") return AttrKind::Url;
  }
  return AttrKind::Plain;
}

// Script types whose content is JS (or JSON); every other type is inert data.
bool isJsType(std::string_view raw) {
  std::string t = lowered(raw);
  // Parameters are cut before trimming, so that space in front of the ';' goes as well:
  // 'Text/JavaScript ; charset=utf-8' is compared as text/javascript. A missing or blank value
  // ends up as the empty string, which is in the list.
  if (auto semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  while (!t.empty() && isSpace(t.back())) t.pop_back();
  while (!t.empty() && isSpace(t.front())) t.erase(t.begin());
  static constexpr std::array<std::string_view, 10> kJs = {"",
                                                           "text/javascript",
                                                           "application/javascript",
                                                           "module",
                                                           "text/ecmascript",
                                                           "application/ecmascript",
                                                           "application/json",
                                                           "application/ld+json",
                                                           "text/jscript",
                                                           "importmap"};
  return std::find(kJs.begin(), kJs.end(), t) != kJs.end();
}

State valueState(AttrKind k) {
  switch (k) {
    case AttrKind::Url:
      return State::Url;
    case AttrKind::Script:
      return State::Js;
    case AttrKind::Style:
      return State::Css;
    default:
      return State::Attr;
  }
}

// The context just after the '>' of a tag.
Context contentOf(const Context& c) {
  // A fresh Context clears the attribute, quote and URL fields. Only the element goes on, as
  // stepRawContent needs it to find the end tag. A script whose type is inert is read as RCData,
  // like a title.
  Context n;
  n.element = c.element;
  switch (c.element) {
    case Element::Script:
      n.state = c.scriptData ? State::RCData : State::Js;
      break;
    case Element::Style:
      n.state = State::Css;
      break;
    case Element::Textarea:
    case Element::Title:
      n.state = State::RCData;
      break;
    case Element::None:
      n.state = State::Text;
      break;
  }
  return n;
}

// Decodes the character references a template author is likely to use in an
// attribute value, so that the code inside it is read as the browser reads it.
std::string decodeEntities(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      r += s[i];
      continue;
    }
    auto semi = s.find(';', i);
    // A reference without a near ';' is left as text. In &quot; the ';' is 5 bytes after the '&',
    // well within the limit.
    if (semi == std::string_view::npos || semi - i > 8) {
      r += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    int cp = -1;
    if (ent == "quot")
      cp = '"';
    else if (ent == "apos")
      cp = '\'';
    else if (ent == "amp")
      cp = '&';
    else if (ent == "lt")
      cp = '<';
    else if (ent == "gt")
      cp = '>';
    else if (ent.size() > 1 && ent[0] == '#') {
      // Digits are gathered in base 10 or 16: &#39; gives 3, then 39, and &#x27; gives 2, then 2 *
      // 16 + 7 = 39, an apostrophe both times.
      int v = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char ch : digits) {
        int d = isDigit(ch)                                ? ch - '0'
                : (hex && isAlpha(ch) && lower(ch) <= 'f') ? lower(ch) - 'a' + 10
                                                           : -1;
        // Stopping once v passes 0x10000 keeps the multiplication below from overflowing an int,
        // however many digits there are.
        if (d < 0 || v > 0x10000) {
          ok = false;
          break;
        }
        v = v * (hex ? 16 : 10) + d;
      }
      // Only ASCII is decoded, which covers the quotes, brackets and operators of code. A larger
      // code point stays written as a reference.
      if (ok && v < 0x80) cp = v;
    }
    if (cp < 0) {
      r += s[i];
      continue;
    }
    r += static_cast<char>(cp);
    // The loop goes on after the ';', so a decoded character isn't read again: &amp;lt; gives &lt;
    // and not '<'.
    i = semi;
  }
  return r;
}

// Each step reads a prefix of `s` in the state of `c`, appends what is kept to
// `out`, updates `c` and returns how many bytes it read. A step may read
// nothing only when it changes the state.

std::size_t stepText(Context& c, std::string_view s, std::string& out) {
  auto i = s.find('<');
  if (i == std::string_view::npos) {
    out += s;
    return s.size();
  }
  out += s.substr(0, i);
  std::string_view r = s.substr(i);
  if (r.starts_with("<!--")) {
    c.state = State::HtmlComment;
    return i + 4;
  }
  bool endTag = r.size() > 1 && r[1] == '/';
  std::size_t j = endTag ? 2 : 1;
  if (j == r.size()) {
    // A tag may start here, its name coming from an action.
    out += r;
    c = Context{.state = State::TagName};
    return i + j;
  }
  // A '<' or '</' without a letter after it opens no tag: in a < b the '<' is passed on as text
  // and reading goes on behind it.
  if (!isAlpha(r[j])) {
    out += '<';
    return i + 1;
  }
  std::size_t k = skipName(r, j, kTagNameEnd);
  out += r.substr(0, k);
  // A name that reaches the end of the piece may go on in the next, so the state is TagName and no
  // element is set. An end tag sets none either; otherwise the '>' of a closing script tag would
  // start script content again.
  c = Context{.state = k == r.size() ? State::TagName : State::Tag,
              .element = endTag ? Element::None : classifyElement(r.substr(j, k - j))};
  if (c.state == State::TagName) c.element = Element::None;
  return i + k;
}

// Nothing of a comment is appended, which is why this step has no output parameter. Without an end
// mark the state stays, and the comment goes on in the next piece.
std::size_t stepHtmlComment(Context& c, std::string_view s) {
  auto i = s.find("-->");
  if (i == std::string_view::npos) return s.size();
  c.state = State::Text;
  return i + 3;
}

std::size_t stepTagName(Context& c, std::string_view s, std::string& out) {
  std::size_t k = skipName(s, 0, kTagNameEnd);
  out += s.substr(0, k);
  // The byte that ended the name is left unread for stepTag.
  if (k < s.size()) c.state = State::Tag;
  return k;
}

std::size_t stepTag(Context& c, std::string_view s, std::string& out) {
  std::size_t k = 0;
  while (k < s.size() && (isSpace(s[k]) || s[k] == '/')) ++k;
  // White space and '/' are a step of their own, so the code below can rely on s[0] being '>' or
  // the start of a name.
  if (k > 0) {
    out += s.substr(0, k);
    return k;
  }
  if (s[0] == '>') {
    out += '>';
    c = contentOf(c);
    return 1;
  }
  // Starting at 1 also guarantees that at least one byte is read.
  k = skipName(s, 1, kAttrNameEnd);  // a leading '=' belongs to the name
  out += s.substr(0, k);
  c.attr = classifyAttr(s.substr(0, k), c.element);
  // AttrName means that the piece ended inside the name and more of it may follow.
  c.state = k == s.size() ? State::AttrName : State::AfterName;
  return k;
}

std::size_t stepAttrName(Context& c, std::string_view s, std::string& out) {
  std::size_t k = skipName(s, 0, kAttrNameEnd);
  out += s.substr(0, k);
  if (k < s.size()) c.state = State::AfterName;
  return k;
}

std::size_t stepAfterName(Context& c, std::string_view s, std::string& out) {
  std::size_t k = 0;
  while (k < s.size() && isSpace(s[k])) ++k;
  out += s.substr(0, k);
  if (k == s.size()) return k;
  if (s[k] == '=') {
    out += '=';
    c.state = State::BeforeValue;
    return k + 1;
  }
  // No '=' follows, so the attribute has no value, as disabled in an input tag. The byte is left
  // unread, and stepTag takes it as the next name or the end of the tag.
  c.state = State::Tag;
  c.attr = AttrKind::None;
  return k;
}

std::size_t stepBeforeValue(Context& c, std::string_view s, std::string& out) {
  std::size_t k = 0;
  while (k < s.size() && isSpace(s[k])) ++k;
  out += s.substr(0, k);
  if (k == s.size()) return k;
  // An '=' without a value; the '>' is left for stepTag.
  if (s[k] == '>') {
    c.state = State::Tag;
    return k;
  }
  std::size_t start = k;
  if (s[k] == '"' || s[k] == '\'') {
    c.delim = s[k] == '"' ? Delim::DoubleQuote : Delim::SingleQuote;
    out += s[k];
    start = k + 1;
  } else {
    // Without a quote the first byte already belongs to the value and is left for stepAttrValue.
    c.delim = Delim::Space;
  }
  c.state = valueState(c.attr);
  c.urlPart = UrlPart::None;
  // At the start of an expression a '/' opens a regexp; it can't divide yet.
  c.jsCtx = JsCtx::Regexp;
  if (c.attr == AttrKind::ScriptType) {
    // Only a type written out whole can make the content inert; anything else stays script.
    std::string_view rest = s.substr(start);
    // The type counts as whole only if its end lies in this piece. When an action supplies it, the
    // piece stops at the opening quote, no end is found and scriptData is false. find_if gives
    // rest.size() for that where find gives npos, hence the two tests below.
    std::size_t end = c.delim == Delim::Space
                          ? std::find_if(rest.begin(), rest.end(),
                                         [](char ch) { return isSpace(ch) || ch == '>'; }) -
                                rest.begin()
                          : rest.find(c.delim == Delim::DoubleQuote ? '"' : '\'');
    c.scriptData = end != std::string_view::npos && end < rest.size()
                       ? !isJsType(decodeEntities(rest.substr(0, end)))
                       : false;
  }
  return start;
}

// Line terminators of JS: LF, CR, U+2028, U+2029.
std::size_t findJsLineEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') return i;
    // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so three bytes must be left before
    // comparing.
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool isRegexpPrecedingKeyword(std::string_view w) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "return",     "typeof", "case",  "delete", "do",    "else",  "in",
      "instanceof", "new",    "throw", "void",   "yield", "await", "of"};
  // The shortest words, such as do and in, have 2 letters and instanceof has 10, so other lengths
  // can't match.
  if (w.size() < 2 || w.size() > 10) return false;
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// What a '/' means after `seg`, the JS code read since the last string,
// comment or regexp; `carried` is the answer at the start of `seg`. Only the
// last token matters: after a name, a number or a closing bracket it divides,
// after a keyword or an operator it starts a regexp.
JsCtx jsCtxAfter(std::string_view seg, JsCtx carried) {
  std::size_t i = seg.size();
  while (i > 0 && isSpace(seg[i - 1])) --i;
  // With only white space read, the earlier answer still holds, for instance right after a
  // comment.
  if (i == 0) return carried;
  char last = seg[i - 1];
  if (last == ')' || last == ']') return JsCtx::DivOp;
  if (!isJsIdent(last)) return JsCtx::Regexp;
  // Walks back to the start of the last word. The '/' after return starts a regexp, the one after
  // total divides. Digits count as word bytes, so 4 / 2 divides too.
  std::size_t j = i;
  while (j > 0 && isJsIdent(seg[j - 1])) --j;
  return isRegexpPrecedingKeyword(seg.substr(j, i - j)) ? JsCtx::Regexp : JsCtx::DivOp;
}

std::size_t stepJs(Context& c, std::string_view s, std::string& out, bool strip) {
  // A '/' that divides doesn't end the step: in a / b / c both are judged by the code before them
  // and the loop runs to the end of the piece.
  for (std::size_t i = skipTo(s, 0, kJsStops); i < s.size(); i = skipTo(s, i + 1, kJsStops)) {
    char ch = s[i];
    State next = State::Js;
    std::size_t take = i + 1;
    bool keepMark = true;
    switch (ch) {
      case '"':
        next = State::JsDqStr;
        break;
      case '\'':
        next = State::JsSqStr;
        break;
      case '`':
        next = State::JsTmplLit;
        break;
      default:  // '/'
        // Stored before the comment test, so the answer outlives a comment: a '/' that follows a
        // name and then a comment still divides.
        c.jsCtx = jsCtxAfter(s.substr(0, i), c.jsCtx);
        if (i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
          next = s[i + 1] == '/' ? State::JsLineCmt : State::JsBlockCmt;
          take = i + 2;
          keepMark = !strip;
        } else if (c.jsCtx == JsCtx::Regexp) {
          next = State::JsRegexp;
          c.inCharClass = false;
        }
        break;
    }
    if (next != State::Js) {
      out += s.substr(0, keepMark ? take : i);
      c.state = next;
      return take;
    }
  }
  // Remembers what a '/' at the start of the next piece would mean.
  c.jsCtx = jsCtxAfter(s, c.jsCtx);
  out += s;
  return s.size();
}

// The end of a quoted JS or CSS string, template literal or regexp: the first
// unescaped `quote` (for a regexp, outside a character class).
std::size_t findClose(Context& c, std::string_view s, char quote, bool regexp) {
  // Any other quote means ')', the end of an unquoted CSS url. The regexp /[/]/ ends at its third
  // slash, because '[' sets inCharClass and makes the second an ordinary character. The flag lives
  // in c, so a class still open at the end of a piece stays open in the next.
  const ByteSet& stops = regexp          ? kRegexpStop
                         : quote == '"'  ? kDqStrStop
                         : quote == '\'' ? kSqStrStop
                         : quote == '`'  ? kTmplStop
                                         : kParenStop;
  for (std::size_t i = skipTo(s, 0, stops); i < s.size(); i = skipTo(s, i + 1, stops)) {
    char ch = s[i];
    if (ch == '\\') {
      ++i;
    } else if (regexp && ch == '[') {
      c.inCharClass = true;
    } else if (regexp && ch == ']') {
      c.inCharClass = false;
    } else if (ch == quote && !(regexp && c.inCharClass)) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::size_t stepJsQuoted(Context& c, std::string_view s, std::string& out) {
  char quote = c.state == State::JsDqStr     ? '"'
               : c.state == State::JsSqStr   ? '\''
               : c.state == State::JsTmplLit ? '`'
                                             : '/';
  auto end = findClose(c, s, quote, c.state == State::JsRegexp);
  if (end == std::string_view::npos) {
    out += s;
    return s.size();
  }
  out += s.substr(0, end + 1);
  c.state = State::Js;
  // A string, template literal or regexp is a value, so a '/' right after it divides.
  c.jsCtx = JsCtx::DivOp;
  c.inCharClass = false;
  return end + 1;
}

std::size_t stepJsLineCmt(Context& c, std::string_view s, std::string& out, bool strip) {
  auto end = findJsLineEnd(s);
  // The line end isn't part of the comment. It is left unread for stepJs to copy, which keeps the
  // next statement on its own line when the comment is stripped.
  std::size_t take = end == std::string_view::npos ? s.size() : end;
  if (!strip) out += s.substr(0, take);
  if (end != std::string_view::npos) c.state = State::Js;
  return take;
}

std::size_t stepJsBlockCmt(Context& c, std::string_view s, std::string& out, bool strip) {
  auto end = s.find("*/");
  std::size_t take = end == std::string_view::npos ? s.size() : end + 2;
  if (!strip) out += s.substr(0, take);
  if (end != std::string_view::npos) {
    // Something has to stand in for a stripped comment, or the words around it would run together.
    // A comment that spans lines leaves a newline, because a line break can end a JS statement.
    if (strip) out += findJsLineEnd(s.substr(0, end)) == std::string_view::npos ? ' ' : '\n';
    c.state = State::Js;
  }
  return take;
}

void noteUrlBytes(Context& c, std::string_view s) {
  // urlPart only moves forward here: None until the first byte, then PreQuery, then QueryOrFrag
  // from the first '?' or '#'. The text /f/ ends at PreQuery, while /x?t= goes straight to
  // QueryOrFrag.
  if (c.urlPart == UrlPart::QueryOrFrag || s.empty()) return;
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.urlPart = UrlPart::QueryOrFrag;
  } else if (c.urlPart == UrlPart::None) {
    c.urlPart = UrlPart::PreQuery;
  }
}

std::size_t stepCss(Context& c, std::string_view s, std::string& out) {
  for (std::size_t i = skipTo(s, 0, kCssStops); i < s.size(); i = skipTo(s, i + 1, kCssStops)) {
    char ch = s[i];
    State next = c.state;
    std::size_t take = i + 1;
    if (ch == '"') {
      next = State::CssDqStr;
    } else if (ch == '\'') {
      next = State::CssSqStr;
    } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      next = State::CssBlockCmt;
      take = i + 2;
    } else if (ch == '(' && i >= 3 && equalsNoCase(s.substr(i - 3, 3), "url") &&
               (i == 3 || !isCssIdent(s[i - 4]))) {
      while (take < s.size() && isSpace(s[take])) ++take;
      // The test above wants the whole word: url( qualifies with i at 3, while in curl( the c
      // before it rules it out. White space is skipped first, to see whether the URL is quoted.
      next = State::CssUrl;
      if (take < s.size() && (s[take] == '"' || s[take] == '\'')) {
        next = s[take] == '"' ? State::CssDqUrl : State::CssSqUrl;
        ++take;
      }
    }
    if (next != c.state) {
      out += s.substr(0, take);
      c.state = next;
      c.urlPart = UrlPart::None;
      return take;
    }
  }
  out += s;
  return s.size();
}

std::size_t stepCssQuoted(Context& c, std::string_view s, std::string& out) {
  char quote = c.state == State::CssDqStr || c.state == State::CssDqUrl   ? '"'
               : c.state == State::CssSqStr || c.state == State::CssSqUrl ? '\''
                                                                          : ')';
  auto end = findClose(c, s, quote, false);
  if (end == std::string_view::npos) {
    // The value goes on past this piece, so note how far its URL has got. Once it closes, urlPart
    // is reset instead.
    noteUrlBytes(c, s);
    out += s;
    return s.size();
  }
  out += s.substr(0, end + 1);
  c.state = State::Css;
  c.urlPart = UrlPart::None;
  return end + 1;
}

std::size_t stepCssBlockCmt(Context& c, std::string_view s, std::string& out) {
  auto end = s.find("*/");
  std::size_t take = end == std::string_view::npos ? s.size() : end + 2;
  out += s.substr(0, take);
  if (end != std::string_view::npos) c.state = State::Css;
  return take;
}

// Code inside a script or style element or an attribute value: JS, CSS, a URL or plain text.
void advanceCode(Context& c, std::string_view s, std::string& out, bool strip) {
  // A step stops where the state changes, so the rest of s is read in the new state. For s = 'x';
  // stepJs reads up to the opening quote, stepJsQuoted reads x and the closing one, and stepJs
  // reads the ';'.
  while (!s.empty()) {
    std::size_t n = 0;
    switch (c.state) {
      case State::Js:
        n = stepJs(c, s, out, strip);
        break;
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsTmplLit:
      case State::JsRegexp:
        n = stepJsQuoted(c, s, out);
        break;
      case State::JsLineCmt:
        n = stepJsLineCmt(c, s, out, strip);
        break;
      case State::JsBlockCmt:
        n = stepJsBlockCmt(c, s, out, strip);
        break;
      case State::Css:
        n = stepCss(c, s, out);
        break;
      case State::CssDqStr:
      case State::CssSqStr:
      case State::CssDqUrl:
      case State::CssSqUrl:
      case State::CssUrl:
        n = stepCssQuoted(c, s, out);
        break;
      case State::CssBlockCmt:
        n = stepCssBlockCmt(c, s, out);
        break;
      case State::Url:
        noteUrlBytes(c, s);
        [[fallthrough]];
      default:
        out += s;
        n = s.size();
        break;
    }
    s.remove_prefix(n);
  }
}

std::size_t stepAttrValue(Context& c, std::string_view s, std::string& out) {
  // The end is searched in the raw text, before decoding, since &quot; doesn't close a
  // double-quoted value.
  std::size_t end = c.delim == Delim::Space ? skipName(s, 0, kUnquotedEnd)
                                            : s.find(c.delim == Delim::DoubleQuote ? '"' : '\'');
  // skipName reports a missing end as s.size() and find as npos; from here on npos alone means
  // that the value goes on in the next piece.
  if (end == s.size()) end = std::string_view::npos;
  std::string_view v = s.substr(0, end);
  out += v;
  if (c.state != State::Attr) {
    // The code in an attribute is kept as written; the machine only reads it.
    thread_local std::string scratch;
    // advanceCode needs a place to write, but out already has the raw value, so this result is
    // discarded. The buffer keeps its capacity between calls.
    scratch.clear();
    if (v.find('&') == std::string_view::npos) {
      advanceCode(c, v, scratch, false);
    } else {
      advanceCode(c, decodeEntities(v), scratch, false);
    }
  }
  if (end == std::string_view::npos) return s.size();
  std::size_t take = end;
  // A closing quote is read here, while the space or '>' after an unquoted value is left for
  // stepTag.
  if (c.delim != Delim::Space) out += s[take++];
  // contentOf needs element and scriptData at the '>', so they outlast the attribute. The other
  // fields go back to their defaults, among them delim, which tells a value from content.
  c = Context{.state = State::Tag, .element = c.element, .scriptData = c.scriptData};
  return take;
}

// Raw content of script, style, textarea and title: read up to the element's end tag.
std::size_t stepRawContent(Context& c, std::string_view s, std::string& out) {
  std::string_view name = elementName(c.element);
  std::size_t end = std::string_view::npos;
  // The whole name must match: in a script, </b> and </scripts> are content, while </SCRIPT > ends
  // it.
  for (auto i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 2)) {
    std::string_view after = s.substr(i + 2);
    if (after.size() >= name.size() && equalsNoCase(after.substr(0, name.size()), name) &&
        (after.size() == name.size() || isSpace(after[name.size()]) || after[name.size()] == '/' ||
         after[name.size()] == '>')) {
      end = i;
      break;
    }
  }
  // Only text before the end tag is read as code, so an end tag inside a JS string closes the
  // element too, as it does in a browser.
  std::string_view piece = s.substr(0, end);
  if (c.state == State::RCData) {
    out += piece;
  } else {
    advanceCode(c, piece, out, c.element == Element::Script);
  }
  if (end == std::string_view::npos) return s.size();
  // The end tag is left unread for stepText, and the fresh Context drops any string or comment
  // still open.
  c = Context{};
  return end;
}

// Everything between a tag's name and its '>': one loop, so that the many short
// steps of a tag don't each go back through the main dispatch.
std::size_t stepInTag(Context& c, std::string_view s, std::string& out) {
  std::size_t used = 0;
  while (used < s.size()) {
    std::string_view rest = s.substr(used);
    if (c.state == State::Tag) {
      used += stepTag(c, rest, out);
    } else if (c.state == State::AttrName) {
      used += stepAttrName(c, rest, out);
    } else if (c.state == State::AfterName) {
      used += stepAfterName(c, rest, out);
    } else if (c.state == State::BeforeValue) {
      used += stepBeforeValue(c, rest, out);
    } else if (c.delim != Delim::None) {
      used += stepAttrValue(c, rest, out);
    } else {
      // No tag state and no delimiter: the '>' has been read, and the content belongs to advance.
      break;
    }
  }
  return used;
}

}  // namespace

Context advance(Context c, std::string_view s, std::string& out) {
  while (!s.empty()) {
    std::size_t n = 0;
    switch (c.state) {
      case State::Text:
        n = stepText(c, s, out);
        break;
      case State::TagName:
        n = stepTagName(c, s, out);
        break;
      case State::Tag:
      case State::AttrName:
      case State::AfterName:
      case State::BeforeValue:
        n = stepInTag(c, s, out);
        break;
      case State::HtmlComment:
        n = stepHtmlComment(c, s);
        break;
      default:
        // JS and CSS states occur both in attribute values and as element content. A delimiter is
        // set only inside a value, so it tells the two apart.
        n = c.delim != Delim::None ? stepInTag(c, s, out) : stepRawContent(c, s, out);
        break;
    }
    // n may be 0 when a step only changed the state; the same bytes are then read again in the new
    // one.
    s.remove_prefix(n);
  }
  return c;
}

}  // namespace tmpl
