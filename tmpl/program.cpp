/*
 * Compiles a node list into flat operations while following the context each literal leaves the
 * page in. Contexts are passed by value from node to node, while text, operations and errors
 * accumulate in one Program. Both branches of a block start from the same context and must end in
 * compatible ones. The first context error ends the compilation, whereas a field lookup becomes a
 * Fail operation that matters only if rendering reaches it.
 */
#include "tmpl/program.hpp"

#include "tmpl/transition.hpp"

namespace tmpl {
namespace {

bool urlLike(State s) {
  return s == State::Url || s == State::CssUrl || s == State::CssDqUrl || s == State::CssSqUrl ||
         s == State::CssDqStr || s == State::CssSqStr;
}

class Compiler {
 public:
  explicit Compiler(std::string_view name) : name_(name) {}

  util::Result<Program> run(const std::vector<Node>& nodes) {
    std::size_t literal = 0;
    countText(nodes, literal);
    prog_.text.reserve(literal);
    auto end = emitList(Context{}, nodes);
    if (!end) return std::unexpected(end.error());
    if (end->state != State::Text) {
      return util::fail("template: " + std::string(name_) +
                        ": ends in a non-text context: " + describe(*end));
    }
    // Moves the program out, so a Compiler is good for one run.
    return std::move(prog_);
  }

 private:
  util::Error errorAt(Pos p, std::string_view what) const {
    return util::Error("template: " + std::string(name_) + ":" + std::to_string(p.line) + ":" +
                       std::to_string(p.col) + ": " + std::string(what));
  }

  // Expects a leading dot and names only the first field: for ".Foo.Bar" the next dot is at 4, so
  // substr(1, 3) gives "Foo". With no second dot the huge count is clamped to the end.
  util::Error fieldError(Pos p, std::string_view field) const {
    std::string_view first = field.substr(1, field.find('.', 1) - 1);
    return errorAt(p, "executing \"" + std::string(name_) + "\" at <" + std::string(field) +
                          ">: can't evaluate field " + std::string(first) + " in type string");
  }

  // The page keeps at most the template's literal bytes, plus a byte per removed JS comment.
  static void countText(const std::vector<Node>& nodes, std::size_t& n) {
    for (const Node& node : nodes) {
      n += node.text.size() + 1;
      countText(node.body, n);
      countText(node.elseBody, n);
    }
  }

  // The index the next operation will get. As a jump target it can equal the final operation
  // count, when a block ends the template.
  std::uint32_t here() const { return static_cast<std::uint32_t>(prog_.ops.size()); }

  void pushFail(util::Error e) {
    prog_.ops.push_back(
        Op{.kind = Op::Kind::Fail, .index = static_cast<std::uint32_t>(prog_.errors.size())});
    prog_.errors.push_back(std::move(e));
  }

  // An empty list returns its context unchanged, which is how a block without an else is handled.
  util::Result<Context> emitList(Context c, const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      auto next = emit(c, n);
      if (!next) return next;
      c = *next;
    }
    return c;
  }

  util::Result<Context> emit(Context c, const Node& n) {
    switch (n.kind) {
      case Node::Kind::Text: {
        auto offset = static_cast<std::uint32_t>(prog_.text.size());
        c = advance(c, n.text, prog_.text);
        auto size = static_cast<std::uint32_t>(prog_.text.size() - offset);
        if (size > 0) {
          prog_.ops.push_back(Op{.kind = Op::Kind::Write, .offset = offset, .size = size});
        }
        return c;
      }
      case Node::Kind::Dot:
      case Node::Kind::Field: {
        Context at = nudge(c);
        auto esc = escaperFor(at);
        // Checked for fields too, so a bad context is reported ahead of the field's own execution
        // error.
        if (!esc) return std::unexpected(errorAt(n.pos, "{{" + n.text + "}} " + esc.error()));
        if (n.kind == Node::Kind::Dot) {
          prog_.ops.push_back(Op{.kind = Op::Kind::Insert, .escaper = *esc});
        } else {
          pushFail(fieldError(n.pos, n.text));
        }
        return afterValue(at);
      }
      case Node::Kind::If:
      case Node::Kind::With:
        return emitBlock(c, n);
    }
    return c;
  }

  // Lays out condition, body, jump, else. Starting from no operations, {{if .}}a{{else}}b{{end}}
  // gives 0 JumpIfEmpty to 3, 1 Write a, 2 Jump to 4, 3 Write b.
  util::Result<Context> emitBlock(Context c, const Node& n) {
    std::string kw = n.kind == Node::Kind::If ? "if" : "with";
    if (c.state == State::TagName || c.state == State::AttrName) {
      // The branches could join into a name the machine never saw whole.
      return std::unexpected(
          errorAt(n.pos, "{{" + kw + "}} appears inside a tag or attribute name"));
    }
    if (n.condIsField) pushFail(fieldError(n.condPos, n.text));
    // Kept as an index because later pushes may reallocate the vector; the target is filled in
    // once the body's length is known.
    std::size_t branch = prog_.ops.size();
    prog_.ops.push_back(Op{.kind = Op::Kind::JumpIfEmpty});
    auto thenEnd = emitList(c, n.body);
    if (!thenEnd) return thenEnd;
    std::size_t jump = prog_.ops.size();
    prog_.ops.push_back(Op{.kind = Op::Kind::Jump});
    prog_.ops[branch].index = here();
    auto elseEnd = emitList(c, n.elseBody);
    if (!elseEnd) return elseEnd;
    prog_.ops[jump].index = here();
    if (*thenEnd == *elseEnd) return *thenEnd;
    Context a = *thenEnd;
    Context b = *elseEnd;
    // Branches that differ only in how far a URL has got: a value after them can't be placed.
    a.urlPart = b.urlPart = UrlPart::Unknown;
    if (urlLike(a.state) && a == b) return a;
    // Describes the original ends, since a and b have lost their URL part.
    return std::unexpected(errorAt(n.pos, "{{" + kw + "}} branches end in different contexts: " +
                                              describe(*thenEnd) + ", " + describe(*elseEnd)));
  }

  // Not a copy: the caller's name must outlive the Compiler.
  std::string_view name_;
  Program prog_;
};

}  // namespace

util::Result<Program> compile(std::string_view name, const std::vector<Node>& nodes) {
  return Compiler(name).run(nodes);
}

}  // namespace tmpl
