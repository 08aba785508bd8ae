// Decoding and encoding one UTF-8 sequence, for the quoting of error texts and
// for the template engine's escapers, which treat invalid bytes apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// One decoded code point: `size` bytes long (at least 1); when `valid` is
// false the first byte is not the start of a well-formed sequence, `size` is 1
// and `cp` is U+FFFD.
struct Rune {
  char32_t cp;
  std::size_t size;
  bool valid;
};

// Decodes the sequence at s[i] (i < s.size()), rejecting overlong forms,
// surrogates, code points above U+10FFFF and sequences cut short.
Rune DecodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF
// becomes U+FFFD.
void AppendRune(char32_t cp, std::string& out);

}  // namespace util
