// The syntax tree of a template and the parser that builds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tmpl {

// Where a node stands: 1-based line, 0-based byte offset in that line.
struct Pos {
  int line = 1;
  int col = 0;
};

struct Node {
  enum class Kind : std::uint8_t {
    Text,   // literal bytes, already trimmed
    Dot,    // {{.}}: the data value
    Field,  // {{.Name...}}: a field reference, which a string can't satisfy
    If,     // {{if cond}} body {{else}} elseBody {{end}}
    With,   // {{with cond}} body {{else}} elseBody {{end}}
  };
  Kind kind = Kind::Text;
  // Text: the bytes. Field: the reference as written, ".Foo.Bar". If/With: the
  // condition's text, "." or a field reference.
  std::string text;
  Pos pos;  // the operand (Dot, Field) or the keyword (If, With)
  Pos condPos;
  bool condIsField = false;
  std::vector<Node> body;
  std::vector<Node> elseBody;
};

// Parses `text`. Errors read "template: <name>:<line>: <what>". Comments are
// dropped and adjacent text is joined; the result holds no empty text nodes.
util::Result<std::vector<Node>> parseTemplate(std::string_view name, std::string_view text);

}  // namespace tmpl
