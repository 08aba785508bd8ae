/*
 * Walks the tree of an analysed template and writes its text and escaped values to the sink. The
 * tree gives the structure, while the current Instance supplies, through each node's slot, the
 * text to write, the escaper to use and the instance to call. Control runs from walk() to node()
 * and back down through blocks and calls; values come from pipeline(), command(), operand() and
 * function(), which recurse into one another. They share a variable stack, a depth counter and the
 * position that error messages name, so at() has to run before a fail() that should point at a
 * given node.
 */
#include "tmpl/exec.hpp"

#include <utility>
#include <vector>

#include "tmpl/format.hpp"

namespace tmpl {
namespace {

class Executor {
 public:
  Executor(std::string_view name, const Analysis& analysis, Sink& out)
      : name_(name), analysis_(analysis), out_(out) {}

  // instances[0] must exist: it is the template the run starts in. def_ is set before anything is
  // walked because fail() dereferences it. The Flow that walk() returns is dropped here; only an
  // error matters.
  util::Result<void> run(std::string_view data) {
    const Instance& main = *analysis_.instances[0];
    def_ = main.def;
    Value dot = Value::string(data);
    vars_.emplace_back("$", dot);
    auto r = walk(main, dot, main.def->body);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  enum class Flow { Next, Break, Continue };

  // The node that an error names; `text` outlives the run (it is the tree's).
  void at(Pos pos, std::string_view text) {
    pos_ = pos;
    node_ = text;
  }
  // The text goes into owned_ first because node_ is just a view and would dangle if it pointed at
  // a temporary.
  void atOwned(Pos pos, std::string text) {
    owned_ = std::move(text);
    at(pos, owned_);
  }

  // With name "page", position 3:7, template "main" and node ".x", the message starts: template:
  // page:3:7: executing "main" at <.x>: and then `what`.
  std::unexpected<util::Error> fail(std::string_view what) const {
    return std::unexpected(util::Error("template: " + std::string(name_) + ":" +
                                       std::to_string(pos_.line) + ":" + std::to_string(pos_.col) +
                                       ": executing \"" + def_->name + "\" at <" +
                                       std::string(node_) + ">: " + std::string(what)));
  }

  // The first error, break or continue ends the list and goes up unchanged to whoever called
  // walk().
  util::Result<Flow> walk(const Instance& in, const Value& dot, const List& nodes) {
    for (const Node& n : nodes) {
      auto f = node(in, dot, n);
      if (!f || *f != Flow::Next) return f;
    }
    return Flow::Next;
  }

  util::Result<Flow> node(const Instance& in, const Value& dot, const Node& n) {
    // Slots belong to the instance, not the node, so one tree body can be run with different text
    // and escapers.
    const Slot& slot = in.slots[n.slot];
    switch (n.kind) {
      case Node::Kind::Text:
        if (slot.size > 0) out_.write(std::string_view(in.text).substr(slot.offset, slot.size));
        return Flow::Next;
      case Node::Kind::Action: {
        auto v = pipeline(dot, n.pipe);
        if (!v) return std::unexpected(v.error());
        // A pipeline that declares or assigns variables prints nothing.
        if (!n.pipe.decls.empty()) return Flow::Next;
        scratch_.clear();
        insertValue(slot.escaper, *v, scratch_);
        if (!scratch_.empty()) out_.write(scratch_);
        return Flow::Next;
      }
      case Node::Kind::If:
      case Node::Kind::With:
      case Node::Kind::Range:
        return block(in, dot, n);
      case Node::Kind::Call:
        return call(in, dot, n);
      case Node::Kind::Break:
        return Flow::Break;
      case Node::Kind::Continue:
        return Flow::Continue;
    }
    return Flow::Next;
  }

  util::Result<Flow> block(const Instance& in, const Value& dot, const Node& n) {
    if (++depth_ > kMaxExecDepth) return depthError();
    // Taken before the condition is evaluated, so variables declared in it, and in the body, go
    // when the block ends. Assignments to outer variables stay, as resize() only cuts the tail.
    // The returns below go through done() to restore both the stack and the depth.
    const std::size_t scope = vars_.size();
    auto done = [&](util::Result<Flow> r) {
      vars_.resize(scope);
      --depth_;
      return r;
    };
    if (n.kind == Node::Kind::Range) {
      auto v = pipeline(dot, n.pipe);
      if (!v) return done(std::unexpected(v.error()));
      // The data holds no lists: nothing a template can compute is iterable.
      std::string shown;
      appendValue(*v, shown);
      return done(fail("range can't iterate over " + shown));
    }
    for (const Branch& b : n.branches) {
      auto v = pipeline(dot, b.cond);
      if (!v) return done(std::unexpected(v.error()));
      if (!truth(*v)) continue;
      // `with` makes its value the new dot; `v` lives in this iteration, so it outlasts the walk
      // that refers to it.
      auto r = walk(in, n.kind == Node::Kind::With ? *v : dot, b.body);
      return done(r);
    }
    return done(walk(in, dot, n.elseBody));
  }

  std::unexpected<util::Error> depthError() const {
    return fail("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
  }

  util::Result<Flow> call(const Instance& in, const Value& dot, const Node& n) {
    // A call without a pipeline passes nil as the callee's dot and $.
    Value arg;
    if (!n.pipe.cmds.empty()) {
      auto v = pipeline(dot, n.pipe);
      if (!v) return std::unexpected(v.error());
      arg = std::move(*v);
    }
    // The argument is evaluated before the depth is checked, in the caller's scope. depth_ starts
    // at 0, so 2000 levels run and the 2001st fails. The counter stays raised on that path, which
    // does no harm because an error ends the run.
    if (++depth_ > kMaxExecDepth) {
      std::string shown = "{{template ";
      appendQuoted(n.text, shown);
      if (!n.pipe.cmds.empty()) (shown += ' ') += describe(n.pipe);
      shown += "}}";
      atOwned(n.pos, std::move(shown));
      return depthError();
    }
    const Instance& target = *analysis_.instances[in.slots[n.slot].callee];
    // The callee sees only its own $.
    std::vector<std::pair<std::string, Value>> outer = std::exchange(vars_, {});
    vars_.emplace_back("$", arg);
    const TemplateDef* outerDef = std::exchange(def_, target.def);
    auto r = walk(target, arg, target.def->body);
    // Restored on failure too; the error text was already built with the callee's name. A break or
    // continue from the callee does not reach the caller, as the result below is Next.
    def_ = outerDef;
    vars_ = std::move(outer);
    --depth_;
    if (!r) return std::unexpected(r.error());
    return Flow::Next;
  }

  // Searches from the newest entry, so an inner variable hides an outer one of the same name. The
  // pointer holds only until vars_ next grows.
  Value* lookup(std::string_view name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

  util::Result<Value> pipeline(const Value& dot, const Pipeline& p) {
    Value v;
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      // Each command after the first receives the previous result as its final argument. `v` is
      // replaced only once the command has returned, so the pointer stays good during the call.
      auto r = command(dot, p.cmds[i], i > 0 ? &v : nullptr);
      if (!r) return r;
      v = std::move(*r);
    }
    for (const std::string& d : p.decls) {
      // Assignment changes the innermost variable of that name, perhaps one of an outer block; a
      // declaration pushes a new entry, even if the name is already there.
      if (p.assign) {
        if (Value* slot = lookup(d)) *slot = v;
      } else {
        vars_.emplace_back(d, v);
      }
    }
    return v;
  }

  // A field of `v`: strings, numbers and booleans have none; nil yields nil.
  util::Result<Value> fields(Value v, const std::vector<std::string>& names) {
    if (names.empty() || v.kind == Value::Kind::Nil) return v;
    return fail("can't evaluate field " + names[0] + " in type " + std::string(typeName(v)));
  }

  util::Result<Value> command(const Value& dot, const Command& c, const Value* final) {
    const Arg& first = c.args[0];
    if (first.kind == Arg::Kind::Function) return function(dot, c, final);
    at(first.pos, first.text);
    if (first.kind == Arg::Kind::Field) return fields(dot, first.fields);
    auto v = operand(dot, first);
    if (!v) return v;
    // An operand that is not a function takes neither written arguments nor a piped value, so a
    // constant in second place, as in `1 | 2`, fails here.
    if (c.args.size() > 1 || final != nullptr) {
      return fail("can't give argument to non-function " + first.text);
    }
    return v;
  }

  // An operand's value; a function named alone is called without arguments.
  util::Result<Value> operand(const Value& dot, const Arg& a) {
    at(a.pos, a.text);
    switch (a.kind) {
      case Arg::Kind::Dot:
        return dot;
      case Arg::Kind::Field:
        return fields(dot, a.fields);
      case Arg::Kind::Variable: {
        Value* v = lookup(a.name);
        if (v == nullptr) return fail("undefined variable: " + a.name);
        return fields(*v, a.fields);
      }
      case Arg::Kind::Constant:
        return a.constant;
      case Arg::Kind::Nil:
        return Value{};
      case Arg::Kind::Pipe: {
        auto v = pipeline(dot, *a.pipe);
        if (!v) return v;
        // Evaluating the inner pipeline moved the error position, so it is set back before a field
        // can fail.
        at(a.pos, a.text);
        return fields(std::move(*v), a.fields);
      }
      case Arg::Kind::Function: {
        Command alone;
        alone.pos = a.pos;
        alone.args.push_back(Arg{a.kind, a.pos, a.name, a.fn, {}, {}, {}, a.text});
        return function(dot, alone, nullptr);
      }
    }
    return Value{};
  }

  // An argument of a function that takes any value or, unless `anyValue`, a non-nil one.
  util::Result<Value> argument(const Value& dot, const Arg& a, bool anyValue) {
    // Only the literal nil is refused; a variable or nested pipeline whose value is nil gets
    // through.
    if (a.kind == Arg::Kind::Nil && !anyValue) {
      at(a.pos, a.text);
      return fail("cannot assign nil to reflect.Value");
    }
    return operand(dot, a);
  }

  util::Result<Value> function(const Value& dot, const Command& c, const Value* final) {
    const Arg& head = c.args[0];
    const Builtin f = head.fn;
    const std::string_view name = builtinName(f);
    const Arity arity = arityOf(f);
    // The function's own name is not counted, the piped value is: `x | printf "%s"` has 1 + 1 = 2.
    // A negative arity.max means no upper limit.
    const int given = static_cast<int>(c.args.size() - 1) + (final != nullptr ? 1 : 0);
    at(head.pos, head.text);
    if (given < arity.min || (arity.max >= 0 && given > arity.max)) {
      return fail("wrong number of args for " + std::string(name) + ": want " +
                  (arity.max < 0 ? "at least " : "") + std::to_string(arity.min) + " got " +
                  std::to_string(given));
    }
    if (f == Builtin::And || f == Builtin::Or) {
      // They stop at the first argument that decides.
      Value v;
      for (std::size_t i = 1; i < c.args.size(); ++i) {
        auto r = argument(dot, c.args[i], false);
        if (!r) return r;
        v = std::move(*r);
        // `or` stops at the first true value and `and` at the first false one; later arguments are
        // not evaluated, so their errors don't appear.
        if (truth(v) == (f == Builtin::Or)) return v;
      }
      // The piped value comes last, so it is the result whatever its truth.
      return final != nullptr ? *final : v;
    }
    std::vector<Value> args;
    args.reserve(static_cast<std::size_t>(given));
    for (std::size_t i = 1; i < c.args.size(); ++i) {
      auto r = argument(dot, c.args[i], arity.takesAny);
      if (!r) return r;
      // Checked as soon as the format is evaluated, so this error comes before one from a later
      // argument.
      if (f == Builtin::Printf && i == 1 && r->kind != Value::Kind::String) {
        if (c.args[i].kind == Arg::Kind::Constant || c.args[i].kind == Arg::Kind::Nil) {
          return fail("expected string; found " + c.args[i].text);
        }
        return fail("wrong type for value; expected string; got " + std::string(typeName(*r)));
      }
      args.push_back(std::move(*r));
    }
    if (final != nullptr) {
      // With no written arguments, the piped value is itself the format.
      if (f == Builtin::Printf && args.empty() && final->kind != Value::Kind::String) {
        return fail("wrong type for value; expected string; got " + std::string(typeName(*final)));
      }
      args.push_back(*final);
    }
    auto r = callBuiltin(f, args, c.args.size() > 1 ? std::string_view(c.args[1].text) : ".");
    if (!r) {
      // Evaluating the arguments moved the error position, so it is set back to the whole command,
      // whose text is built here.
      atOwned(c.pos, describe(c));
      return fail("error calling " + std::string(name) + ": " + r.error());
    }
    return std::move(*r);
  }

  std::string_view name_;
  const Analysis& analysis_;
  Sink& out_;
  const TemplateDef* def_ = nullptr;
  std::vector<std::pair<std::string, Value>> vars_;
  int depth_ = 0;
  Pos pos_;
  std::string_view node_;
  std::string owned_;
  std::string scratch_;
};

}  // namespace

util::Result<void> execute(std::string_view name, const Analysis& analysis, Sink& out,
                           std::string_view data) {
  return Executor(name, analysis, out).run(data);
}

}  // namespace tmpl
