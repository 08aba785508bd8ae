// Which code points the quoting of error lines may show as they are.
#pragma once

namespace util {

// True for the ASCII space and the graphic ASCII bytes, and for code points of
// the letter, mark, number, punctuation and symbol categories. False for
// controls, other spaces, format characters, private use and unassigned ones.
bool IsPrintableRune(char32_t r);

}  // namespace util
