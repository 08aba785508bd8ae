// Decoding and encoding one UTF-8 sequence, for escapers that treat invalid
// bytes apart and for the escapes of template constants.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl {

// One decoded code point: `size` bytes long (at least 1); when `valid` is
// false the first byte is not the start of a well-formed sequence and `size` is 1.
struct Rune {
  char32_t cp;
  std::size_t size;
  bool valid;
};

// Decodes the sequence at s[i] (i < s.size()), rejecting overlong forms,
// surrogates and code points above U+10FFFF.
Rune decodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF
// becomes U+FFFD.
void appendRune(char32_t cp, std::string& out);

}  // namespace tmpl
