// The escaping of one string value for each kind of place it can stand in a
// page. Every function appends the escaped form of `v` to `out`.
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

// The harmless word that replaces a value where no escaping could make it safe
// (an attribute name, an unsafe URL as "#" + it, an unsafe CSS value).
inline constexpr std::string_view kUnsafeMark = "ZunsafeZ";

// HTML text, RCDATA and quoted attribute values: & < > " ' + become character
// references, NUL becomes U+FFFD; everything else, invalid UTF-8 included, stays.
void escapeHtml(std::string_view v, std::string& out);

// Unquoted attribute values: as escapeHtml, and also white space, '=' and '`'
// become numeric references; NUL and invalid UTF-8 bytes become "&#xfffd;".
void escapeHtmlUnquoted(std::string_view v, std::string& out);

// True if `v` has no scheme, or one of http, https, mailto (any case).
bool hasSafeScheme(std::string_view v);

// A URL made safe to embed: bytes outside the URL's own alphabet become %xx
// (lowercase hex); a '%' already followed by two hex digits is kept.
void normalizeUrl(std::string_view v, std::string& out);

// One component of a query: everything but letters, digits and -_.~ becomes %xx.
void escapeUrlQuery(std::string_view v, std::string& out);

// The `urlquery` function: as escapeUrlQuery, but a space becomes '+' and the
// hex digits are upper case, as a form sends a query.
void escapeUrlQueryBuiltin(std::string_view v, std::string& out);

// A JS expression for the string: a JSON string literal with its quotes, safe
// to place in a script element.
void escapeJsValue(std::string_view v, std::string& out);

// The body of a JS string literal (no quotes added), safe in either quoting.
void escapeJsString(std::string_view v, std::string& out);

// The body of a JS regular-expression literal matching `v` literally; an empty
// value gives "(?:)" so the literal can't turn into a comment.
void escapeJsRegexp(std::string_view v, std::string& out);

// The `js` function: a backslash and both quotes get a backslash; < > & = and controls
// become \uXXXX (upper-case hex), and so do the code points %q would escape and
// invalid UTF-8 (as \uFFFD).
void escapeJsBuiltin(std::string_view v, std::string& out);

// A CSS property value: kept if it is made of keywords, numbers, units, hex
// colours and simple separators; kUnsafeMark otherwise.
void filterCssValue(std::string_view v, std::string& out);

// The body of a CSS string: unsafe bytes become "\" and lowercase hex, with a
// space after when the next byte would be read as part of the escape.
void escapeCssString(std::string_view v, std::string& out);

}  // namespace tmpl
