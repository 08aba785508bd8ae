// Escaping text for HTML: the redirect's link and the template language's html
// function.
#pragma once

#include <string>
#include <string_view>

namespace util {

// What becomes of a NUL byte: kept, or replaced by U+FFFD (the 3 bytes EF BF BD).
enum class Nul { Kept, Replaced };

// The text made safe inside HTML text and quoted attributes: & < > " ' become
// &amp; &lt; &gt; &#34; &#39;; every other byte stays as it is, invalid UTF-8 too.
std::string EscapeHtml(std::string_view s, Nul nul = Nul::Kept);

}  // namespace util
