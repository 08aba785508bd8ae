// The parser: template text to a Tree, with bounded nesting.
#pragma once

#include <string_view>

#include "tmpl/tree.hpp"
#include "util/error.hpp"

namespace tmpl {

// Blocks and parenthesized pipelines nest at most this deep. Parsing, analysis
// and evaluation recurse once per level, so this keeps a hostile or broken
// template far from the end of the stack.
inline constexpr int kMaxNesting = 1000;

// Parses `text`, the file's own template being named `name`. Errors read
// "template: <name>:<line>: <what>". Comments are dropped and adjacent text is
// joined, so the tree holds no empty text nodes.
util::Result<Tree> parseTemplate(std::string_view name, std::string_view text);

}  // namespace tmpl
