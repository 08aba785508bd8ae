/*
 * Names, tests and prints a Value by switching on its kind, which decides the one payload field
 * that is read; Int and Byte share `i`.
 */
#include "tmpl/value.hpp"

#include "tmpl/format.hpp"

namespace tmpl {

std::string_view typeName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Nil:
      return "nil";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Byte:
      return "uint8";
    case Value::Kind::Float:
      return "float64";
    case Value::Kind::String:
      return "string";
  }
  // Reached only if `kind` holds no listed enumerator, as the switch handles each of them.
  return "?";
}

bool truth(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Nil:
      return false;
    case Value::Kind::Bool:
      return v.b;
    case Value::Kind::Int:
    case Value::Kind::Byte:
      return v.i != 0;
    case Value::Kind::Float:
      // Negative zero compares equal to 0 and is false; a NaN compares unequal and is true.
      return v.f != 0;
    case Value::Kind::String:
      return !v.s.empty();
  }
  return false;
}

void appendValue(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Nil:
      out += "<nil>";
      break;
    case Value::Kind::Bool:
      out += v.b ? "true" : "false";
      break;
    case Value::Kind::Int:
    case Value::Kind::Byte:
      out += std::to_string(v.i);
      break;
    case Value::Kind::Float:
      appendFloat(v.f, 'g', -1, out);
      break;
    case Value::Kind::String:
      out += v.s;
      break;
  }
}

}  // namespace tmpl
