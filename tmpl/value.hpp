// The dynamically typed values a template computes with. The data value is a
// string; constants, comparisons and the functions add the other kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

struct Value {
  // Byte is what indexing a string yields; it prints and compares as a number.
  enum class Kind : std::uint8_t { Nil, Bool, Int, Byte, Float, String };
  Kind kind = Kind::Nil;
  bool b = false;
  std::int64_t i = 0;  // Int and Byte
  double f = 0;
  std::string s;

  static Value boolean(bool v) {
    Value r;
    r.kind = Kind::Bool;
    r.b = v;
    return r;
  }
  static Value integer(std::int64_t v) {
    Value r;
    r.kind = Kind::Int;
    r.i = v;
    return r;
  }
  static Value byte(unsigned char v) {
    Value r;
    r.kind = Kind::Byte;
    r.i = v;
    return r;
  }
  static Value real(double v) {
    Value r;
    r.kind = Kind::Float;
    r.f = v;
    return r;
  }
  static Value string(std::string_view v) {
    Value r;
    r.kind = Kind::String;
    r.s = v;
    return r;
  }
};

// The name of the value's type as error texts show it: "string", "int", ...
std::string_view typeName(const Value& v);

// Whether `if` takes the value as true: non-empty, non-zero, true; never nil.
bool truth(const Value& v);

// Appends the value as a bare action or print shows it ("%v").
void appendValue(const Value& v, std::string& out);

}  // namespace tmpl
