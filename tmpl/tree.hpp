// The syntax tree of a parsed template file: its templates (the file's own
// and those it defines), their nodes and the pipelines inside actions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/funcs.hpp"
#include "tmpl/lex.hpp"
#include "tmpl/value.hpp"

namespace tmpl {

struct Pipeline;

// One word of a command.
struct Arg {
  enum class Kind : std::uint8_t { Dot, Field, Variable, Function, Constant, Nil, Pipe };
  Kind kind = Kind::Dot;
  Pos pos;
  std::string name;                 // Variable: "$x"
  Builtin fn{};                     // Function
  std::vector<std::string> fields;  // Field: .A.B as {A, B}; Variable and Pipe: fields after it
  Value constant;
  std::unique_ptr<Pipeline> pipe;  // Pipe: the parenthesized pipeline
  std::string text;                // as written, for error texts
};

struct Command {
  Pos pos;
  std::vector<Arg> args;
};

struct Pipeline {
  Pos pos;
  std::vector<std::string> decls;  // variables it declares or assigns
  bool assign = false;             // "=" rather than ":="
  std::vector<Command> cmds;       // empty only for a template call without argument
};

// The pipeline and a command as error texts show them: "$x := len . | print".
std::string describe(const Pipeline& p);
std::string describe(const Command& c);

struct Node;
using List = std::vector<Node>;

struct Branch {
  Pipeline cond;
  List body;
};

struct Node {
  enum class Kind : std::uint8_t { Text, Action, If, With, Range, Call, Break, Continue };
  Kind kind = Kind::Text;
  Pos pos;
  std::uint32_t slot = 0;        // index into the per-context tables of its template
  std::string text;              // Text: the bytes; Call: the callee's name
  Pipeline pipe;                 // Action; Range; Call (its argument)
  std::vector<Branch> branches;  // If, With: the condition and body of each link of the chain
  List body;                     // Range
  List elseBody;                 // If, With, Range
};

struct TemplateDef {
  std::string name;
  List body;
  std::uint32_t slots = 0;  // nodes numbered in body
};

struct Tree {
  std::vector<std::unique_ptr<TemplateDef>> defs;
  const TemplateDef* main = nullptr;  // the file's own template

  const TemplateDef* find(std::string_view name) const {
    for (const auto& d : defs) {
      if (d->name == name) return d.get();
    }
    return nullptr;
  }
};

}  // namespace tmpl
