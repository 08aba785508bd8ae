/*
 * Looks up, describes and runs the functions that templates can call. One constant table ties each
 * name to its Builtin value and argument rule: findBuiltin searches it by name, while builtinName
 * and arityOf index it by enum value. callBuiltin relies on an argument count already held against
 * arityOf. It returns a new Value or the text of a failure, and no state is kept between calls.
 */
#include "tmpl/funcs.hpp"

#include <array>

#include "tmpl/escape.hpp"
#include "tmpl/format.hpp"
#include "util/html.hpp"

namespace tmpl {
namespace {

struct Entry {
  std::string_view name;
  Builtin fn;
  Arity arity;
};

// Rows must stand in the order of the Builtin enumerators, because builtinName and arityOf use the
// enum value as the row number: Builtin::Len is 3, so row 3 must be len. A new function needs its
// enumerator and its row at the same position, and a larger array size.
constexpr std::array<Entry, 19> kBuiltins = {{
    {"and", Builtin::And, {1, -1, false}},        {"or", Builtin::Or, {1, -1, false}},
    {"not", Builtin::Not, {1, 1, false}},         {"len", Builtin::Len, {1, 1, false}},
    {"index", Builtin::Index, {1, -1, false}},    {"slice", Builtin::Slice, {1, -1, false}},
    {"print", Builtin::Print, {0, -1, true}},     {"printf", Builtin::Printf, {1, -1, true}},
    {"println", Builtin::Println, {0, -1, true}}, {"html", Builtin::Html, {0, -1, true}},
    {"js", Builtin::Js, {0, -1, true}},           {"urlquery", Builtin::Urlquery, {0, -1, true}},
    {"eq", Builtin::Eq, {1, -1, false}},          {"ne", Builtin::Ne, {2, 2, false}},
    {"lt", Builtin::Lt, {2, 2, false}},           {"le", Builtin::Le, {2, 2, false}},
    {"gt", Builtin::Gt, {2, 2, false}},           {"ge", Builtin::Ge, {2, 2, false}},
    {"call", Builtin::Call, {1, -1, false}},
}};

using Failure = std::unexpected<std::string>;

// The single string of the escaping functions' operands.
std::string joined(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind == Value::Kind::String) return args[0].s;
  std::string s;
  appendPrint(args, s);
  return s;
}

// The value of an escaping function applied to its operands.
Value escaped(void (*escape)(std::string_view, std::string&), std::span<const Value> args) {
  std::string s;
  escape(joined(args), s);
  return Value::string(s);
}

// Both kinds keep their number in `i`, so a byte taken out of a string compares directly with an
// integer: `eq (index . 0) 100` holds for data that starts with 'd'.
bool isInteger(const Value& v) { return v.kind == Value::Kind::Int || v.kind == Value::Kind::Byte; }

// An index into something of `size` elements: an integer from 0 to size.
std::expected<std::int64_t, std::string> indexArg(const Value& v, std::size_t size) {
  if (!isInteger(v)) {
    return Failure("cannot index slice/array with type " + std::string(typeName(v)));
  }
  // The size itself passes, because it is a valid bound for a slice; Index refuses it separately,
  // so `index . 32` still fails on 32 bytes of data.
  if (v.i < 0 || static_cast<std::uint64_t>(v.i) > size) {
    return Failure("index out of range: " + std::to_string(v.i));
  }
  return v.i;
}

enum class Cmp { Less, Equal, Greater };

// The order of two basic values, or why they have none.
std::expected<Cmp, std::string> compare(const Value& a, const Value& b, bool ordered) {
  auto order = [](auto x, auto y) { return x < y ? Cmp::Less : y < x ? Cmp::Greater : Cmp::Equal; };
  if (ordered && (a.kind == Value::Kind::Bool || b.kind == Value::Kind::Bool)) {
    if (a.kind == b.kind) return Failure("invalid type for comparison");
  }
  // Has to come before the kind test, which would refuse an Int beside a Byte.
  if (isInteger(a) && isInteger(b)) return order(a.i, b.i);
  if (a.kind != b.kind) return Failure("incompatible types for comparison");
  switch (a.kind) {
    case Value::Kind::Bool:
      // Less here only means unequal: with `ordered` set two booleans have already failed above,
      // and eq and ne look at nothing but Equal.
      return a.b == b.b ? Cmp::Equal : Cmp::Less;
    case Value::Kind::Float:
      return order(a.f, b.f);
    case Value::Kind::String:
      return order(a.s, b.s);
    default:
      return Failure("invalid type for comparison");
  }
}

}  // namespace

std::optional<Builtin> findBuiltin(std::string_view name) {
  for (const Entry& e : kBuiltins) {
    if (e.name == name) return e.fn;
  }
  return std::nullopt;
}

std::string_view builtinName(Builtin f) { return kBuiltins[static_cast<std::size_t>(f)].name; }

Arity arityOf(Builtin f) { return kBuiltins[static_cast<std::size_t>(f)].arity; }

// Reads args[0], args[1] and args.back() without testing the size, so the minimum from arityOf
// must already hold. Eq's missing second operand and surplus slice indexes are caught here
// instead, since their table rows let them through.
std::expected<Value, std::string> callBuiltin(Builtin f, std::span<const Value> args,
                                              std::string_view firstArg) {
  switch (f) {
    case Builtin::And:
    case Builtin::Or:
      // Evaluated lazily by the caller; given all arguments, the same result.
      for (const Value& v : args) {
        // `or` stops at the first true value and `and` at the first false one, and the result is
        // that operand, not a boolean: `and 1 0 2` gives 0.
        if (truth(v) == (f == Builtin::Or)) return v;
      }
      return args.back();
    case Builtin::Not:
      return Value::boolean(!truth(args[0]));
    case Builtin::Len:
      if (args[0].kind == Value::Kind::String) {
        return Value::integer(static_cast<std::int64_t>(args[0].s.size()));
      }
      return Failure("len of type " + std::string(typeName(args[0])));
    case Builtin::Index: {
      // Without indexes the operand itself is the result. An index replaces `item` by one byte, so
      // a second index fails the string test in the loop.
      Value item = args[0];
      for (const Value& ix : args.subspan(1)) {
        if (item.kind != Value::Kind::String) {
          return Failure("can't index item of type " + std::string(typeName(item)));
        }
        auto x = indexArg(ix, item.s.size());
        if (!x) return Failure(x.error());
        if (static_cast<std::size_t>(*x) == item.s.size()) {
          return Failure("index out of range: " + std::to_string(*x));
        }
        item = Value::byte(static_cast<unsigned char>(item.s[static_cast<std::size_t>(*x)]));
      }
      return item;
    }
    case Builtin::Slice: {
      const Value& item = args[0];
      auto ix = args.subspan(1);
      if (ix.size() > 3) return Failure("too many slice indexes: " + std::to_string(ix.size()));
      if (item.kind != Value::Kind::String) {
        return Failure("can't slice item of type " + std::string(typeName(item)));
      }
      if (ix.size() == 3) return Failure("cannot 3-index slice a string");
      std::int64_t bounds[2] = {0, static_cast<std::int64_t>(item.s.size())};
      for (std::size_t k = 0; k < ix.size(); ++k) {
        auto x = indexArg(ix[k], item.s.size());
        if (!x) return Failure(x.error());
        bounds[k] = *x;
      }
      // Both bounds already lie between 0 and the size, so only their order is left to test;
      // without this the length below could be negative and turn into a huge size_t.
      if (bounds[0] > bounds[1]) {
        return Failure("invalid slice index: " + std::to_string(bounds[0]) + " > " +
                       std::to_string(bounds[1]));
      }
      return Value::string(std::string_view(item.s).substr(
          static_cast<std::size_t>(bounds[0]), static_cast<std::size_t>(bounds[1] - bounds[0])));
    }
    case Builtin::Print: {
      std::string s;
      appendPrint(args, s);
      return Value::string(s);
    }
    case Builtin::Println: {
      std::string s;
      appendPrintln(args, s);
      return Value::string(s);
    }
    case Builtin::Printf: {
      std::string s;
      // The kind of args[0] isn't tested here, so a format that is no string must be refused
      // before the call.
      appendPrintf(args[0].s, args.subspan(1), s);
      return Value::string(s);
    }
    case Builtin::Html:
      return Value::string(util::EscapeHtml(joined(args), util::Nul::Replaced));
    case Builtin::Js:
      return escaped(escapeJsBuiltin, args);
    case Builtin::Urlquery:
      return escaped(escapeUrlQueryBuiltin, args);
    case Builtin::Eq: {
      if (args.size() < 2) return Failure("missing argument for comparison");
      // One match ends the loop, so later operands go unexamined: `eq 1 1 "x"` is true, while `eq
      // 1 "x" 1` fails at "x".
      for (const Value& v : args.subspan(1)) {
        auto c = compare(args[0], v, false);
        if (!c) return Failure(c.error());
        if (*c == Cmp::Equal) return Value::boolean(true);
      }
      return Value::boolean(false);
    }
    case Builtin::Ne: {
      auto c = compare(args[0], args[1], false);
      if (!c) return Failure(c.error());
      return Value::boolean(*c != Cmp::Equal);
    }
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge: {
      auto c = compare(args[0], args[1], true);
      if (!c) return Failure(c.error());
      bool r = f == Builtin::Lt   ? *c == Cmp::Less
               : f == Builtin::Le ? *c != Cmp::Greater
               : f == Builtin::Gt ? *c == Cmp::Greater
                                  : *c != Cmp::Less;
      return Value::boolean(r);
    }
    case Builtin::Call:
      // The data holds no functions, so nothing can be called.
      return Failure("non-function " + std::string(firstArg) + " of type " +
                     std::string(typeName(args[0])));
  }
  return Failure("unknown function");
}

}  // namespace tmpl
