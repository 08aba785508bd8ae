// The print, println and printf functions of the template language, with the
// formatting rules and the in-band error marks ("%!d(string=x)") that page
// authors know from the language's own formatter.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl {

// `verb` is 'e', 'f' or 'g'; `prec` < 0 asks for the shortest form that reads back
// as the same number ('g' then switches to an exponent below 1e-4 and from 1e6, as %v does).
void appendFloat(double x, char verb, int prec, std::string& out);

// What %q keeps as it is: close to the set of graphic characters; the formats,
// controls and separators that would hide or break text are escaped.
bool isPrintable(char32_t cp);

// A double-quoted string with escapes for quotes, backslashes, control and
// non-printing characters and invalid UTF-8.
void appendQuoted(std::string_view s, std::string& out);

// Operands side by side, with a space between two operands when neither is a string.
void appendPrint(std::span<const Value> args, std::string& out);

// Operands separated by spaces, then a newline.
void appendPrintln(std::span<const Value> args, std::string& out);

// `format` with its verbs applied to `args` in order.
void appendPrintf(std::string_view format, std::span<const Value> args, std::string& out);

}  // namespace tmpl
