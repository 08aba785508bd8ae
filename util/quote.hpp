// The double-quoted, escaped rendering of bytes: the error texts that show an
// offending body line, and the template language's %q.
#pragma once

#include <string>
#include <string_view>

#include "util/printable.hpp"

namespace util {

// Which code points may stand between the quotes as they are.
using RuneFilter = bool (*)(char32_t);

// Appends `cp` as it stands inside a literal delimited by `quote`: `quote` and
// '\' get a backslash, a code point `shown` accepts is kept, BEL BS FF LF CR TAB
// VT become \a \b \f \n \r \t \v, other ASCII becomes \xNN, and other code
// points \uNNNN below U+10000 and \UNNNNNNNN above (lower-case hex).
void AppendQuotedRune(char32_t cp, char quote, std::string& out,
                      RuneFilter shown = IsPrintableRune);

// Appends `bytes` between double quotes, each code point as AppendQuotedRune
// writes it and each byte of invalid UTF-8 as \xNN.
void AppendQuoted(std::string_view bytes, std::string& out, RuneFilter shown = IsPrintableRune);

// `bytes` quoted with the printable code points kept: printable UTF-8 stays,
// '"' and '\' are backslash-escaped, controls, 0x7f and invalid bytes become
// \xNN, and other unprintable code points \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view bytes);

}  // namespace util
