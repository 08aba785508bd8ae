#include "tmpl/template.hpp"

#include "tmpl/parse.hpp"

namespace tmpl {

util::Result<Template> Template::parse(std::string name, std::string_view text) {
  auto tree = parseTemplate(name, text);
  if (!tree) return std::unexpected(tree.error());
  // The escaping analysis depends on the text alone, so it is done once here;
  // its error is kept for execute, which must report it before writing.
  return Template(std::move(name), std::move(*tree));
}

util::Result<void> Template::execute(Sink& out, std::string_view data) const {
  if (!analysis_) return std::unexpected(analysis_.error());
  return tmpl::execute(name_, *analysis_, out, data);
}

}  // namespace tmpl
