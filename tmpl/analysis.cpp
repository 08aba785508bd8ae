#include "tmpl/analysis.hpp"

#include "tmpl/parse.hpp"
#include "tmpl/transition.hpp"

namespace tmpl {
namespace {

bool urlLike(State s) {
  return s == State::Url || s == State::CssUrl || s == State::CssDqUrl || s == State::CssSqUrl ||
         s == State::CssDqStr || s == State::CssSqStr;
}

// The context after either of two paths, if a value can still be placed after both.
std::optional<Context> join(Context a, Context b) {
  if (a == b) return a;
  // Paths that differ only in how far a URL has got: a value after them can't be placed.
  a.urlPart = b.urlPart = UrlPart::Unknown;
  if (urlLike(a.state) && a == b) return a;
  return std::nullopt;
}

// A pipeline that ends in html or urlquery has done the escaping its context
// needs (html's in HTML text and quoted attributes, urlquery's in a URL), so
// that part is not applied twice; what the attribute needs is still applied.
Escaper alreadyEscaped(const Pipeline& p, Escaper e) {
  if (p.cmds.empty()) return e;
  const Arg& last = p.cmds.back().args[0];
  if (last.kind != Arg::Kind::Function) return e;
  if (last.fn == Builtin::Html && e.inner == Inner::Identity && e.outer == Outer::Html) {
    e.outer = Outer::None;
  }
  if (last.fn == Builtin::Urlquery &&
      (e.inner == Inner::UrlStart || e.inner == Inner::UrlPath || e.inner == Inner::UrlQuery)) {
    e.inner = Inner::Identity;
  }
  return e;
}

class Analyser {
 public:
  Analyser(std::string_view name, const Tree& tree) : name_(name), tree_(tree) {}

  util::Result<Analysis> run() {
    auto first = instance(*tree_.main, Context{}, Pos{});
    if (!first) return std::unexpected(first.error());
    const Context end = result_.instances[0]->end;
    if (end.state != State::Text) {
      return util::Fail("template: " + std::string(name_) +
                        ": ends in a non-text context: " + describe(end));
    }
    return std::move(result_);
  }

 private:
  util::Error errorAt(Pos p, std::string_view what) const {
    return util::Error("template: " + std::string(name_) + ":" + std::to_string(p.line) + ":" +
                       std::to_string(p.col) + ": " + std::string(what));
  }

  // The instance of `def` for context `c`, analysed now if it is new. A call
  // back into an instance still being analysed assumes it ends where it
  // started, and the assumption is checked once it is done.
  util::Result<std::uint32_t> instance(const TemplateDef& def, Context c, Pos at) {
    for (std::uint32_t k = 0; k < result_.instances.size(); ++k) {
      const Instance& in = *result_.instances[k];
      if (in.def == &def && in.start == c) {
        if (!done_[k]) reentered_[k] = true;
        return k;
      }
    }
    if (++depth_ > kMaxDepth) {
      return std::unexpected(errorAt(
          at, "template calls nested deeper than " + std::to_string(kMaxDepth) + " levels"));
    }
    auto index = static_cast<std::uint32_t>(result_.instances.size());
    auto owned = std::make_unique<Instance>();
    Instance& in = *owned;
    in.def = &def;
    in.start = c;
    in.end = c;
    in.slots.resize(def.slots);
    result_.instances.push_back(std::move(owned));
    done_.push_back(false);
    reentered_.push_back(false);
    auto end = list(in, c, def.body);
    --depth_;
    if (!end) return std::unexpected(end.error());
    done_[index] = true;
    if (in.end != *end && reentered_[index]) {
      return std::unexpected(errorAt(at, "cannot compute output context for template " + def.name));
    }
    in.end = *end;
    return index;
  }

  util::Result<Context> list(Instance& in, Context c, const List& nodes) {
    for (const Node& n : nodes) {
      auto next = node(in, c, n);
      if (!next) return next;
      c = *next;
    }
    return c;
  }

  util::Result<Context> node(Instance& in, Context c, const Node& n) {
    Slot& slot = in.slots[n.slot];
    switch (n.kind) {
      case Node::Kind::Text: {
        slot.offset = static_cast<std::uint32_t>(in.text.size());
        c = advance(c, n.text, in.text);
        slot.size = static_cast<std::uint32_t>(in.text.size() - slot.offset);
        return c;
      }
      case Node::Kind::Action: {
        if (!n.pipe.decls.empty()) return c;  // an assignment writes nothing
        Context at = nudge(c);
        auto esc = escaperFor(at);
        if (!esc) {
          return std::unexpected(errorAt(n.pos, "{{" + describe(n.pipe) + "}} " + esc.error()));
        }
        slot.escaper = alreadyEscaped(n.pipe, *esc);
        return afterValue(at);
      }
      case Node::Kind::If:
      case Node::Kind::With:
      case Node::Kind::Range:
        return block(in, c, n);
      case Node::Kind::Call: {
        if (c.state == State::TagName || c.state == State::AttrName) {
          return std::unexpected(
              errorAt(n.pos, "{{template}} appears inside a tag or attribute name"));
        }
        const TemplateDef* def = tree_.find(n.text);
        if (def == nullptr) {
          return std::unexpected(errorAt(n.pos, "no such template \"" + n.text + "\""));
        }
        auto callee = instance(*def, c, n.pos);
        if (!callee) return std::unexpected(callee.error());
        slot.callee = *callee;
        return result_.instances[*callee]->end;
      }
      case Node::Kind::Break:
      case Node::Kind::Continue:
        if (!loops_.empty()) loops_.back().push_back(c);
        return c;
    }
    return c;
  }

  util::Result<Context> block(Instance& in, Context c, const Node& n) {
    const char* kw = n.kind == Node::Kind::If     ? "if"
                     : n.kind == Node::Kind::With ? "with"
                                                  : "range";
    if (c.state == State::TagName || c.state == State::AttrName) {
      // The branches could join into a name the machine never saw whole.
      return std::unexpected(
          errorAt(n.pos, "{{" + std::string(kw) + "}} appears inside a tag or attribute name"));
    }
    if (++depth_ > kMaxDepth) {
      return std::unexpected(
          errorAt(n.pos, "blocks nested deeper than " + std::to_string(kMaxDepth) + " levels"));
    }
    auto disagree = [&](Context a, Context b) {
      return errorAt(n.pos, "{{" + std::string(kw) + "}} branches end in different contexts: " +
                                describe(a) + ", " + describe(b));
    };
    std::optional<Context> out;
    if (n.kind == Node::Kind::Range) {
      // The body may run again after itself, or after a break or continue.
      loops_.emplace_back();
      auto end = list(in, c, n.body);
      std::vector<Context> exits = std::move(loops_.back());
      loops_.pop_back();
      if (!end) return end;
      out = join(c, *end);
      if (!out) return std::unexpected(disagree(*end, c));
      for (Context e : exits) {
        auto j = join(*out, e);
        if (!j) return std::unexpected(disagree(e, c));
        out = j;
      }
    } else {
      for (const Branch& b : n.branches) {
        auto end = list(in, c, b.body);
        if (!end) return end;
        if (!out) {
          out = *end;
          continue;
        }
        auto j = join(*out, *end);
        if (!j) return std::unexpected(disagree(*out, *end));
        out = j;
      }
    }
    auto elseEnd = list(in, c, n.elseBody);
    if (!elseEnd) return elseEnd;
    auto j = join(*out, *elseEnd);
    if (!j) return std::unexpected(disagree(*out, *elseEnd));
    --depth_;
    return *j;
  }

  static constexpr int kMaxDepth = 2 * kMaxNesting;

  std::string_view name_;
  const Tree& tree_;
  Analysis result_;
  int depth_ = 0;
  std::vector<bool> done_;       // per instance: its analysis has finished
  std::vector<bool> reentered_;  // per instance: called while being analysed
  std::vector<std::vector<Context>> loops_;
};

}  // namespace

util::Result<Analysis> analyse(std::string_view name, const Tree& tree) {
  return Analyser(name, tree).run();
}

}  // namespace tmpl
