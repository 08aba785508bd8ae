// The escaping analysis: reads every template reachable from the file's own
// through the context machine, choosing the escaping of each action. A
// template called in several contexts is analysed once for each, so each call
// gets the escaping of the place it stands in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/context.hpp"
#include "tmpl/insert.hpp"
#include "tmpl/tree.hpp"
#include "util/error.hpp"

namespace tmpl {

// What one node does in one instance.
struct Slot {
  std::uint32_t offset = 0;  // Text: the kept bytes, instance text[offset, offset + size)
  std::uint32_t size = 0;
  Escaper escaper{};         // Action
  std::uint32_t callee = 0;  // Call: the instance it runs
};

// A template as analysed for one starting context.
struct Instance {
  const TemplateDef* def = nullptr;
  Context start;
  Context end;
  std::string text;  // the literal output of every text node, in order
  std::vector<Slot> slots;
};

struct Analysis {
  std::vector<std::unique_ptr<Instance>> instances;  // [0] is the file's own template
};

// Fails with the first context error, as "template: <name>:<line>:<col>:
// {{<action>}} <why>" or "template: <name>: ends in a non-text context: {...}".
util::Result<Analysis> analyse(std::string_view name, const Tree& tree);

}  // namespace tmpl
