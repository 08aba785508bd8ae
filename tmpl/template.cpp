#include "tmpl/template.hpp"

#include "tmpl/parse.hpp"

namespace tmpl {

util::Result<Template> Template::parse(std::string name, std::string_view text) {
  auto nodes = parseTemplate(name, text);
  if (!nodes) return std::unexpected(nodes.error());
  // The escaping analysis depends on the text alone, so it is done once here;
  // its error is kept for execute, which must report it before writing.
  auto program = compile(name, *nodes);
  return Template(std::move(name), std::move(program));
}

util::Result<void> Template::execute(Sink& out, std::string_view data) const {
  if (!program_) return std::unexpected(program_.error());
  const Program& p = *program_;
  std::string value;
  const std::string_view text = p.text;
  for (std::size_t pc = 0; pc < p.ops.size();) {
    const Op& op = p.ops[pc];
    switch (op.kind) {
      case Op::Kind::Write:
        out.write(text.substr(op.offset, op.size));
        ++pc;
        break;
      case Op::Kind::Insert:
        value.clear();
        applyEscaper(op.escaper, data, value);
        if (!value.empty()) out.write(value);
        ++pc;
        break;
      case Op::Kind::Fail:
        return std::unexpected(p.errors[op.index]);
      case Op::Kind::JumpIfEmpty:
        pc = data.empty() ? op.index : pc + 1;
        break;
      case Op::Kind::Jump:
        pc = op.index;
        break;
    }
  }
  return {};
}

}  // namespace tmpl
