// The double-quoted, escaped rendering of raw bytes used in error texts that
// show an offending body line.
#pragma once

#include <string>
#include <string_view>

namespace form {

// Wraps bytes in double quotes: printable UTF-8 is kept, '"' and '\' are
// backslash-escaped, the usual control characters become \a \b \f \n \r \t \v,
// other bytes below 0x20, 0x7f and every byte of invalid UTF-8 become \xNN,
// and other unprintable code points become \uNNNN or \UNNNNNNNN (lower-case hex).
std::string quoteText(std::string_view bytes);

}  // namespace form
