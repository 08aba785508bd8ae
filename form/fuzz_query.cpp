// Fuzz target: the query / urlencoded parse and the media-type parse. The first
// input byte picks which; each result is checked against properties that any
// correct parse must have, not against a second implementation.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "form/media_type.hpp"
#include "form/query.hpp"

namespace {

std::string percentEncodeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}*'%").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

bool isPrintableAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

void checkQuery(std::string_view input) {
  form::Values values;
  (void)form::parseQuery(input, values);
  std::size_t pairs = 1;
  for (char c : input) pairs += c == '&';
  std::size_t kept = 0;
  for (const auto& [name, list] : values) kept += list.size();
  // Every kept value came from one pair of its own.
  if (kept > pairs) __builtin_trap();

  // Escaping every byte and parsing back gives the bytes exactly, as name and value.
  const std::string enc = percentEncodeAll(input);
  auto back = form::unescapeQueryComponent(enc);
  if (!back || *back != input) __builtin_trap();
  if (input.empty()) return;
  form::Values one;
  if (form::parseQuery(enc + "=" + enc, one)) __builtin_trap();
  if (one.size() != 1 || one.begin()->first != input || one.begin()->second.size() != 1 ||
      one.begin()->second[0] != input)
    __builtin_trap();

  // A component that holds no '%' never fails and only turns '+' into a space.
  if (input.find('%') == std::string_view::npos) {
    auto plain = form::unescapeQueryComponent(input);
    if (!plain || plain->size() != input.size()) __builtin_trap();
    for (std::size_t i = 0; i < input.size(); ++i)
      if ((*plain)[i] != (input[i] == '+' ? ' ' : input[i])) __builtin_trap();
  }
}

void checkMediaType(std::string_view input) {
  auto parsed = form::parseMediaType(input);
  if (!parsed) return;
  const auto& mt = *parsed;
  if (mt.type.empty()) __builtin_trap();
  for (unsigned char c : mt.type)
    if (std::isupper(c)) __builtin_trap();
  for (const auto& [name, value] : mt.params) {
    // An empty name can come from a bare "*=" parameter; it matches no name we look up.
    for (unsigned char c : name)
      if (std::isupper(c)) __builtin_trap();
  }
  // Writing the result back with every value quoted parses to the same result, for
  // the plain cases a writer would produce.
  if (mt.type.find('/') == std::string::npos) return;
  std::string again = mt.type;
  for (const auto& [name, value] : mt.params) {
    if (!isToken(name) || !isPrintableAscii(value)) return;
    again += "; " + name + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') again += '\\';
      again += c;
    }
    again += '"';
  }
  auto reparsed = form::parseMediaType(again);
  if (!reparsed || reparsed->type != mt.type || reparsed->params != mt.params) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
    checkMediaType(input);
  else
    checkQuery(input);
  return 0;
}
