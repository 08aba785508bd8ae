// The functions a template can call, with the argument rules and error texts
// of the template language.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl {

enum class Builtin : std::uint8_t {
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Print,
  Printf,
  Println,
  Html,
  Js,
  Urlquery,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Call,
};

std::optional<Builtin> findBuiltin(std::string_view name);
std::string_view builtinName(Builtin f);

struct Arity {
  int min;
  int max;        // -1: no upper bound
  bool takesAny;  // nil may be passed (the print family); else nil is refused
};
Arity arityOf(Builtin f);

// Calls every function but and/or (which the evaluator runs lazily) with its
// evaluated arguments. An error is the text that follows "error calling <name>: ".
// `firstArg` is the first argument as written, for call's error text.
std::expected<Value, std::string> callBuiltin(Builtin f, std::span<const Value> args,
                                              std::string_view firstArg);

}  // namespace tmpl
