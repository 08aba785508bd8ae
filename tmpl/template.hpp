// The HTML template: parsed once, rendered for a string data value with every
// inserted value escaped for the place it stands in the page.
#pragma once

#include <string>
#include <string_view>

#include "tmpl/analysis.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/tree.hpp"
#include "util/error.hpp"

namespace tmpl {

// A Sink that collects everything into one string.
class StringSink final : public Sink {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

class Template {
 public:
  // Parses `text` with no side effects; `name` (the file's base name) names the
  // file's own template and appears in error texts. Fails on a syntax error,
  // "template: <name>:<line>: <what>".
  static util::Result<Template> parse(std::string name, std::string_view text);

  // Renders with `data` as the value of "." and "$". A context error (an action
  // where no escaping is safe, branches that disagree, a page ending outside
  // HTML text) is returned before any byte is written; an execution error (a
  // field of the string, a function's wrong argument, calls nested too deep)
  // stops rendering and leaves what was written.
  util::Result<void> execute(Sink& out, std::string_view data) const;

  const std::string& name() const noexcept { return name_; }

 private:
  Template(std::string name, Tree tree)
      : name_(std::move(name)), tree_(std::move(tree)), analysis_(analyse(name_, tree_)) {}

  std::string name_;
  Tree tree_;
  util::Result<Analysis> analysis_;  // or the context error every execution reports
};

}  // namespace tmpl
