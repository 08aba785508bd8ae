// The HTML template: parsed once, rendered for a string data value with every
// inserted value escaped for the place it stands in the page.
#pragma once

#include <string>
#include <string_view>

#include "tmpl/program.hpp"
#include "util/error.hpp"

namespace tmpl {

// Where rendered bytes go, in order, as they are produced.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// A Sink that collects everything into one string.
class StringSink final : public Sink {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

class Template {
 public:
  // Parses `text` with no side effects; `name` (the file's base name) appears
  // in error texts. Fails on a syntax error, "template: <name>:<line>: <what>".
  // Supported: {{.}}, {{.Field}}, {{/* comments */}}, trim markers, if/else,
  // with/else, else if; every other construct is rejected here.
  static util::Result<Template> parse(std::string name, std::string_view text);

  // Renders with `data` as the value of ".". A context error (an action where
  // no escaping is safe, a template ending outside HTML text) is returned
  // before any byte is written; an execution error (a field of the string)
  // stops rendering and leaves what was written.
  util::Result<void> execute(Sink& out, std::string_view data) const;

  const std::string& name() const noexcept { return name_; }

 private:
  Template(std::string name, util::Result<Program> program)
      : name_(std::move(name)), program_(std::move(program)) {}

  std::string name_;
  util::Result<Program> program_;  // or the context error every execution reports
};

}  // namespace tmpl
