// The transition function of the context machine: how literal template text
// moves the context, and which of its bytes the page keeps.
#pragma once

#include <string>
#include <string_view>

#include "tmpl/context.hpp"

namespace tmpl {

// Reads `text` as literal template output that starts in context `c`. Appends
// to `out` the bytes the page keeps: everything except HTML comments in HTML
// text and JS comments inside <script> elements (a removed JS block comment
// leaves one space, or one newline if it spanned lines, so tokens stay apart).
// Returns the context after the last byte. Never fails: text the machine does
// not understand is kept and read in the most plausible way.
Context advance(Context c, std::string_view text, std::string& out);

}  // namespace tmpl
