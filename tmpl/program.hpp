// A template after escaping analysis: a flat list of operations that writes
// the page for one data value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/insert.hpp"
#include "tmpl/parse.hpp"
#include "util/error.hpp"

namespace tmpl {

struct Op {
  enum class Kind : std::uint8_t {
    Write,        // literal bytes: text[offset, offset + size)
    Insert,       // the data value through `escaper`
    Fail,         // stop with errors[index]
    JumpIfEmpty,  // to `index` when the data value is empty
    Jump,         // to `index`
  };
  Kind kind;
  Escaper escaper{};
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t index = 0;
};

struct Program {
  std::string text;  // all literal output, in order
  std::vector<Op> ops;
  std::vector<util::Error> errors;  // execution errors, raised by Fail ops
};

// Walks `nodes` from the start of HTML text, reading every literal through the
// context machine and choosing each action's escaper. Fails with the first
// context error: an action where no escaping is safe, branches that end in
// different contexts, or a template that ends outside HTML text. Texts read
// "template: <name>:<line>:<col>: {{<action>}} <why>" or
// "template: <name>: ends in a non-text context: {...}".
util::Result<Program> compile(std::string_view name, const std::vector<Node>& nodes);

}  // namespace tmpl
