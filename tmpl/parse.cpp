/*
 * Turns the lexer's items into a tree of template definitions by recursive descent. parseList()
 * reads a body and hands its actions to parseAction(), and the block constructs call parseList()
 * again for what they enclose. Pipelines are split into commands and operands, with literals
 * decoded and functions looked up on the way. The Parser holds the state shared by these steps:
 * variables in scope, open ranges, the current template's slot counter and the parenthesis pairs
 * of the action at hand. Parentheses must therefore be paired before an action's pipeline is
 * parsed, and the pipeline parsed before the body. The first error ends the parse.
 */
#include "tmpl/parse.hpp"

#include <charconv>
#include <span>

#include "tmpl/format.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace tmpl {
namespace {

using Tokens = std::span<const Token>;

bool isPunct(const Token& t, std::string_view p) {
  return t.kind == Token::Kind::Punct && t.text == p;
}
bool isIdent(const Token& t, std::string_view w) {
  return t.kind == Token::Kind::Ident && t.text == w;
}
// Words reserved for actions; as an operand, parseCommand() rejects them before it looks for a
// function of that name.
bool isKeyword(std::string_view w) {
  for (std::string_view k :
       {"if", "else", "end", "range", "with", "define", "template", "block", "break", "continue"}) {
    if (w == k) return true;
  }
  return false;
}

// The escapes of quoted literals: one escape at s[i] (just after the backslash),
// appended to `out` as bytes; false if it is malformed.
bool unescapeOne(std::string_view s, std::size_t& i, char quote, std::string& out) {
  if (i >= s.size()) return false;
  // i moves past whatever is consumed, so unquote() can go on from it and unquoteChar() can check
  // that nothing is left.
  char c = s[i++];
  switch (c) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '"':
    case '\'':
      // Only the quote that surrounds the literal may be escaped: \' fails in a string and \"
      // fails in a character constant.
      if (c != quote) return false;
      out += c;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int digit = util::HexValue(s[i + k]);
        if (digit < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(digit);
      }
      i += n;
      if (c == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      // Surrogates and values above 10FFFF are not valid code points and have no UTF-8 form.
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
      util::AppendRune(v, out);
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        // An octal escape has exactly three digits, the first of which is already in c.
        if (i + 2 > s.size()) return false;
        int v = c - '0';
        for (int k = 0; k < 2; ++k) {
          char d = s[i++];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        // Three octal digits can exceed a byte: \377 is 255 and passes, \400 is 256 and fails.
        if (v > 255) return false;
        out += static_cast<char>(v);
        return true;
      }
      return false;
  }
}

// A quoted string's value, or nothing if an escape is malformed.
std::optional<std::string> unquote(std::string_view lit) {
  std::string out;
  // The lexer returns only terminated literals, so both quotes are present and cutting two
  // characters is valid.
  if (lit.front() == '`') {
    for (char c : lit.substr(1, lit.size() - 2)) {
      if (c != '\r') out += c;  // raw strings drop carriage returns
    }
    return out;
  }
  std::string_view body = lit.substr(1, lit.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      out += body[i++];
      continue;
    }
    ++i;
    if (!unescapeOne(body, i, lit.front(), out)) return std::nullopt;
  }
  return out;
}

// A character constant's code point.
std::optional<std::int64_t> unquoteChar(std::string_view lit) {
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (body.empty()) return std::nullopt;
  if (body[0] != '\\') {
    util::Rune r = util::DecodeRune(body, 0);
    // The one decoded character must fill the whole body, so 'ab' is rejected.
    if (!r.valid || r.size != body.size()) return std::nullopt;
    return r.cp;
  }
  std::size_t i = 1;
  std::string bytes;
  char kind = body.size() > 1 ? body[1] : 0;
  if (!unescapeOne(body, i, '\'', bytes) || i != body.size()) return std::nullopt;
  // Byte escapes are returned as the byte itself, since a lone byte from 0x80 up does not decode
  // as UTF-8: '\xff' is 255. The other escapes left UTF-8 in bytes, which is decoded back below.
  if (kind == 'x' || (kind >= '0' && kind <= '7')) {
    return static_cast<unsigned char>(bytes[0]);
  }
  util::Rune r = util::DecodeRune(bytes, 0);
  return r.cp;
}

// A number constant: an int when it is written as one, else a float.
std::optional<Value> parseNumber(std::string_view text, bool& overflow) {
  // Underscores are dropped wherever they stand, so 1_000 reads as 1000.
  std::string t;
  for (char c : text) {
    if (c != '_') t += c;
  }
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  std::string_view digits = s;
  bool hex = false;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds the prefix letter to lower case, so 0X1F and 0x1f read alike.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      hex = true;
      digits = s.substr(2);
    } else if (p == 'o') {
      base = 8;
      digits = s.substr(2);
    } else if (p == 'b') {
      base = 2;
      digits = s.substr(2);
    } else if (s.find_first_of(".eE") == std::string_view::npos) {
      base = 8;
      digits = s.substr(1);
    }
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // Reaching the end of the digits marks an integer. from_chars() consumes all matching digits
  // even when the value is out of range, so a number that is too large also gets here and is not
  // retried as a float.
  if (!digits.empty() && r.ptr == digits.data() + digits.size()) {
    // Written as an integer: it must fit, rather than turn into a float.
    if (r.ec != std::errc() || (neg ? u > 0x8000000000000000ull : u > 0x7fffffffffffffffull)) {
      // The bounds differ by sign: -9223372036854775808 fits, 9223372036854775808 does not.
      overflow = true;
      return std::nullopt;
    }
    // Negates while still unsigned, where wrapping is defined; negating the smallest int64 as a
    // signed value would overflow.
    return Value::integer(neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u));
  }
  // Reached when the integer scan stopped early, as at the point of 1.5 or the e of 1e3.
  double f = 0;
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  std::string_view fd = hex ? s.substr(2) : s;
  // A hex float needs a p exponent, and from_chars() wants it without the 0x prefix: 0x1.8p1 is
  // passed as 1.8p1 and gives 3.
  if (hex && fd.find_first_of("pP") == std::string_view::npos) return std::nullopt;
  auto fr = std::from_chars(fd.data(), fd.data() + fd.size(), f, fmt);
  // Input left over is an error as well: for 0b12 the scan stops at the b.
  if (fr.ec != std::errc() || fr.ptr != fd.data() + fd.size()) return std::nullopt;
  return Value::real(neg ? -f : f);
}

// Comments leave no nodes, so a body of only comments and white space counts as empty.
bool isEmptyList(const List& l) {
  for (const Node& n : l) {
    if (n.kind != Node::Kind::Text) return false;
    for (char c : n.text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
  }
  return true;
}

// How a list of nodes ended.
struct Terminator {
  enum class Kind : std::uint8_t { Eof, Else, End };
  Kind kind = Kind::Eof;
  // The closing action's tokens, from which parseControl() reads the condition of an else-if; left
  // empty at Eof.
  std::vector<Token> tokens;
  Pos pos;
};

// Good for a single run(), which uses up the lexer and moves the tree out.
class Parser {
 public:
  Parser(std::string_view name, std::string_view src) : name_(name), lex_(name, src) {}

  util::Result<Tree> run() {
    auto main = std::make_unique<TemplateDef>();
    main->name = std::string(name_);
    slots_ = &main->slots;
    // "$" is in scope from the start of every template, so a bare $ passes declared().
    vars_ = {"$"};
    Terminator term;
    auto body = parseList(0, term);
    if (!body) return std::unexpected(body.error());
    main->body = std::move(*body);
    if (auto e = add(std::move(main), 0); !e) return std::unexpected(e.error());
    // Looked up by name because add() may have kept another definition: if the main body is blank,
    // a {{define}} with the same name stands in for it.
    tree_.main = tree_.find(name_);
    return std::move(tree_);
  }

 private:
  util::Error errorAt(int line, std::string_view what) const { return lex_.errorAt(line, what); }
  util::Error tooDeep(int line) const {
    return errorAt(line, "blocks nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  util::Error unexpected(const Token& t, std::string_view where) const {
    return errorAt(t.pos.line,
                   "unexpected \"" + std::string(t.text) + "\" in " + std::string(where));
  }

  // An empty definition never replaces a full one; two full ones are an error.
  util::Result<void> add(std::unique_ptr<TemplateDef> def, int line) {
    for (auto& d : tree_.defs) {
      if (d->name != def->name) continue;
      if (isEmptyList(def->body)) return {};
      if (!isEmptyList(d->body)) {
        return util::Fail(
            errorAt(line, "template: multiple definition of template \"" + def->name + "\"")
                .text());
      }
      // Replaces the blank definition in place, so the tree keeps one entry per name.
      d = std::move(def);
      return {};
    }
    tree_.defs.push_back(std::move(def));
    return {};
  }

  Node newNode(Node::Kind k, Pos pos) {
    Node n;
    n.kind = k;
    n.pos = pos;
    // Numbers nodes consecutively within one template; slots_ points at the counter of the
    // definition being read.
    n.slot = (*slots_)++;
    return n;
  }

  void appendText(List& nodes, std::string_view text) {
    if (!nodes.empty() && nodes.back().kind == Node::Kind::Text) {
      nodes.back().text += text;
      return;
    }
    Node n = newNode(Node::Kind::Text, {});
    n.text = std::string(text);
    nodes.push_back(std::move(n));
  }

  // Reads up to the action that closes this level and reports it in term, leaving the caller to
  // judge whether an else is allowed. A depth above 0 means a block is open and must be closed
  // before the input ends.
  util::Result<List> parseList(int depth, Terminator& term) {
    List nodes;
    for (;;) {
      auto item = lex_.next();
      if (!item) return std::unexpected(item.error());
      switch (item->kind) {
        case Item::Kind::Eof:
          if (depth > 0) return std::unexpected(errorAt(item->pos.line, "unexpected EOF"));
          term.kind = Terminator::Kind::Eof;
          return nodes;
        case Item::Kind::Text:
          appendText(nodes, item->text);
          continue;
        case Item::Kind::Comment:
          continue;
        case Item::Kind::Action:
          break;
      }
      const std::vector<Token>& toks = item->tokens;
      // "{{}}" stops here; the code below and parseAction() rely on a first token.
      if (toks.empty()) {
        return std::unexpected(errorAt(item->pos.line, "missing value for command"));
      }
      const Token& t0 = toks[0];
      if (isIdent(t0, "else") || isIdent(t0, "end")) {
        if (depth == 0) {
          return std::unexpected(
              errorAt(t0.pos.line, "unexpected {{" + std::string(t0.text) + "}}"));
        }
        // Only end is checked for extra tokens; what follows an else is judged by parseControl().
        if (t0.text == "end" && toks.size() > 1) return std::unexpected(unexpected(toks[1], "end"));
        term.kind = t0.text == "end" ? Terminator::Kind::End : Terminator::Kind::Else;
        term.tokens = toks;
        term.pos = t0.pos;
        return nodes;
      }
      // Must precede parseAction(), whose pipelines look up closing parentheses in match_.
      if (auto paired = pairParens(Tokens(toks)); !paired) return std::unexpected(paired.error());
      auto node = parseAction(Tokens(toks), depth, nodes);
      if (!node) return std::unexpected(node.error());
    }
  }

  // One action other than else and end; appends what it makes to `nodes`.
  util::Result<void> parseAction(Tokens toks, int depth, List& nodes) {
    const Token& t0 = toks[0];
    if (t0.kind == Token::Kind::Ident) {
      if (t0.text == "if" || t0.text == "with" || t0.text == "range") {
        // Bounds the recursion through parseList(), so deeply nested input gives an error instead
        // of using up the stack.
        if (depth >= kMaxNesting) return util::Fail(tooDeep(t0.pos.line).text());
        auto n = parseControl(toks, depth);
        if (!n) return std::unexpected(n.error());
        nodes.push_back(std::move(*n));
        return {};
      }
      if (t0.text == "define") {
        if (depth > 0 || inDefine_) return util::Fail(unexpected(t0, "command").text());
        // nodes is left alone: a define adds to the tree and puts nothing where it stands.
        return parseDefinition(toks, depth, nullptr);
      }
      if (t0.text == "block") {
        if (depth >= kMaxNesting) return util::Fail(tooDeep(t0.pos.line).text());
        // Made before parseDefinition() switches slots_, so the call is numbered in the enclosing
        // template and not in the block's own.
        Node call = newNode(Node::Kind::Call, t0.pos);
        if (auto e = parseDefinition(toks, depth, &call); !e) return e;
        nodes.push_back(std::move(call));
        return {};
      }
      if (t0.text == "template") {
        Node call = newNode(Node::Kind::Call, t0.pos);
        auto name = templateName(toks, "template clause");
        if (!name) return std::unexpected(name.error());
        call.text = std::move(*name);
        if (toks.size() > 2) {
          auto p = parsePipeline(toks.subspan(2), "template clause", depth);
          if (!p) return std::unexpected(p.error());
          call.pipe = std::move(*p);
        }
        nodes.push_back(std::move(call));
        return {};
      }
      if (t0.text == "break" || t0.text == "continue") {
        std::string what = "{{" + std::string(t0.text) + "}}";
        // Counts only ranges of the current template, so a {{break}} in a {{block}} body fails
        // even if the block stands inside a range.
        if (rangeDepth_ == 0)
          return util::Fail(errorAt(t0.pos.line, what + " outside {{range}}").text());
        if (toks.size() > 1) return util::Fail(unexpected(toks[1], what).text());
        nodes.push_back(
            newNode(t0.text == "break" ? Node::Kind::Break : Node::Kind::Continue, t0.pos));
        return {};
      }
    }
    // Any other action is a pipeline, including one that starts with a word not handled above.
    Node n = newNode(Node::Kind::Action, t0.pos);
    auto p = parsePipeline(toks, "command", depth);
    if (!p) return std::unexpected(p.error());
    n.pipe = std::move(*p);
    n.pos = n.pipe.pos;
    nodes.push_back(std::move(n));
    return {};
  }

  util::Result<std::string> templateName(Tokens toks, std::string_view clause) {
    if (toks.size() < 2 ||
        (toks[1].kind != Token::Kind::String && toks[1].kind != Token::Kind::RawString)) {
      if (toks.size() < 2) {
        return util::Fail(
            errorAt(toks[0].pos.line, "missing name in " + std::string(clause)).text());
      }
      return util::Fail(unexpected(toks[1], clause).text());
    }
    auto name = unquote(toks[1].text);
    if (!name) return util::Fail(errorAt(toks[1].pos.line, "invalid syntax").text());
    return *name;
  }

  // {{define "name"}} or, when `call` is given, {{block "name" pipeline}}: the
  // body up to {{end}} becomes a template of its own.
  util::Result<void> parseDefinition(Tokens toks, int depth, Node* call) {
    const char* clause = call ? "block clause" : "define clause";
    auto name = templateName(toks, clause);
    if (!name) return std::unexpected(name.error());
    if (call) {
      // Copied, because the name is moved into the definition further down.
      call->text = *name;
      if (toks.size() < 3) {
        return util::Fail(errorAt(toks[0].pos.line, "missing value for block clause").text());
      }
      auto p = parsePipeline(toks.subspan(2), clause, depth);
      if (!p) return std::unexpected(p.error());
      call->pipe = std::move(*p);
    } else if (toks.size() > 2) {
      return util::Fail(unexpected(toks[2], clause).text());
    }
    auto def = std::make_unique<TemplateDef>();
    def->name = std::move(*name);
    // The body is a template of its own: its own numbering, variables and loops.
    std::uint32_t* outerSlots = slots_;
    // Moved aside, so the body cannot see the variables of the template around it. The saved
    // values live in this call's frame, which lets blocks nest.
    std::vector<std::string> outerVars = std::move(vars_);
    int outerRange = rangeDepth_;
    bool outerDefine = inDefine_;
    slots_ = &def->slots;
    vars_ = {"$"};
    rangeDepth_ = 0;
    inDefine_ = true;
    Terminator term;
    auto body = parseList(depth + 1, term);
    // Restored before the result is checked, so both outcomes leave the outer state as it was.
    slots_ = outerSlots;
    vars_ = std::move(outerVars);
    rangeDepth_ = outerRange;
    inDefine_ = outerDefine;
    if (!body) return std::unexpected(body.error());
    // End of input is already an error inside parseList() at this depth, so anything but an end is
    // an else here.
    if (term.kind != Terminator::Kind::End) {
      return util::Fail(
          errorAt(term.pos.line, "unexpected {{else}} in " + std::string(clause)).text());
    }
    def->body = std::move(*body);
    // Added once its {{end}} is read, so definitions nested in a block enter the tree before the
    // block itself.
    return add(std::move(def), toks[0].pos.line);
  }

  // if, with (each with its else-if or else-with chain, read in a loop) and range.
  util::Result<Node> parseControl(Tokens toks, int depth) {
    const Token& kw = toks[0];
    const std::string word(kw.text);
    Node n = newNode(kw.text == "if"     ? Node::Kind::If
                     : kw.text == "with" ? Node::Kind::With
                                         : Node::Kind::Range,
                     kw.pos);
    // Variables declared from here on are dropped at the closing {{end}}, not between branches, so
    // a later else-if can use those of earlier conditions.
    const std::size_t scope = vars_.size();
    const bool range = n.kind == Node::Kind::Range;
    // Must outlive each pass of the loop, because rest is a view into it.
    std::vector<Token> held;  // the tokens of the current {{else if ...}}
    Tokens rest = toks.subspan(1);
    Pos at = kw.pos;
    for (;;) {
      if (rest.empty()) {
        return std::unexpected(errorAt(at.line, "missing value for " + word));
      }
      // Parsed before the body, since actions in the body overwrite the parenthesis pairs.
      auto cond = parsePipeline(rest, word, depth);
      if (!cond) return std::unexpected(cond.error());
      Terminator term;
      if (range) ++rangeDepth_;
      auto body = parseList(depth + 1, term);
      // Lowered again before any else is read, so a {{break}} in a range's {{else}} belongs to an
      // outer loop, if there is one.
      if (range) --rangeDepth_;
      if (!body) return std::unexpected(body.error());
      if (range) {
        n.pipe = std::move(*cond);
        n.body = std::move(*body);
      } else {
        // One branch for each condition: {{if a}}x{{else if b}}y{{else}}z{{end}} gives two
        // branches, with z in elseBody. The chain shares one {{end}}, and its length does not add
        // to the depth.
        n.branches.push_back(Branch{std::move(*cond), std::move(*body)});
      }
      if (term.kind == Terminator::Kind::End) break;
      if (term.tokens.size() == 1) {
        Terminator last;
        auto elseBody = parseList(depth + 1, last);
        if (!elseBody) return std::unexpected(elseBody.error());
        if (last.kind != Terminator::Kind::End) {
          return std::unexpected(errorAt(last.pos.line, "expected end; found {{else}}"));
        }
        n.elseBody = std::move(*elseBody);
        break;
      }
      const Token& k2 = term.tokens[1];
      // The word after else must repeat the opening one, so an if cannot continue with {{else
      // with}}; a range takes only a bare else.
      if (range || !isIdent(k2, word)) return std::unexpected(unexpected(k2, "else"));
      held = std::move(term.tokens);
      at = held[1].pos;
      rest = Tokens(held).subspan(2);
      // These tokens are new to match_, which still describes the last action read in the body.
      if (auto paired = pairParens(rest); !paired) return std::unexpected(paired.error());
    }
    vars_.resize(scope);
    return n;
  }

  // Pairs the parentheses of an action's tokens once, so that nested
  // pipelines are parsed in time linear in the action's length.
  util::Result<void> pairParens(Tokens toks) {
    // Holds the pairs of one action at a time; the next call overwrites them.
    base_ = toks.data();
    match_.assign(toks.size(), 0);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < toks.size(); ++i) {
      if (isPunct(toks[i], "(")) open.push_back(i);
      if (!isPunct(toks[i], ")")) continue;
      if (open.empty()) {
        return std::unexpected(errorAt(toks[i].pos.line, "unexpected right paren U+0029 ')'"));
      }
      // For the tokens ( a ( b ) ) this sets match_[2] to 4 and then match_[0] to 5.
      match_[open.back()] = i;
      open.pop_back();
    }
    if (!open.empty()) {
      return std::unexpected(errorAt(toks[open.back()].pos.line, "unclosed left paren"));
    }
    return {};
  }
  // Finds the index by pointer distance from base_, so open must be an element of the array last
  // given to pairParens(), not a copy. Subspans of that array are fine.
  const Token* closing(const Token& open) const { return base_ + match_[&open - base_]; }

  bool declared(std::string_view v) const {
    for (const auto& d : vars_) {
      if (d == v) return true;
    }
    return false;
  }

  util::Result<Pipeline> parsePipeline(Tokens toks, std::string_view context, int depth) {
    Pipeline p;
    // Callers must not pass an empty span; they report a missing value themselves.
    p.pos = toks[0].pos;
    // Declarations: $x := ..., $x = ..., and in range $i, $v := ...
    if (toks.size() > 1 && toks[0].kind == Token::Kind::Variable) {
      // The number of variables being set; it stays 0 when the leading variable is just an
      // operand, as in {{$x | f}}.
      std::size_t n = 0;
      if (isPunct(toks[1], ":=") || isPunct(toks[1], "=")) {
        n = 1;
      } else if (isPunct(toks[1], ",")) {
        if (context != "range") {
          return std::unexpected(
              errorAt(toks[1].pos.line, "too many declarations in " + std::string(context)));
        }
        if (toks.size() > 3 && toks[2].kind == Token::Kind::Variable &&
            (isPunct(toks[3], ":=") || isPunct(toks[3], "="))) {
          n = 2;
        } else {
          return std::unexpected(errorAt(toks[1].pos.line, "range can only initialize variables"));
        }
      }
      if (n > 0) {
        // The operator is token 1 in "$x := ..." and token 3 in "$i, $v := ...", which puts the
        // names at the even positions read below.
        const Token& op = toks[n == 1 ? 1 : 3];
        p.assign = op.text == "=";
        for (std::size_t k = 0; k < n; ++k) {
          std::string v(toks[k * 2].text);
          // Plain = needs a variable already in scope, whereas := creates one.
          if (p.assign && !declared(v)) {
            return std::unexpected(
                errorAt(toks[k * 2].pos.line, "undefined variable \"" + v + "\""));
          }
          p.decls.push_back(v);
        }
        if (!p.assign) {
          // The names stay in scope until the enclosing control structure or definition cuts vars_
          // back.
          for (const auto& v : p.decls) vars_.push_back(v);
        }
        toks = toks.subspan(n == 1 ? 2 : 4);
        if (toks.empty()) {
          return std::unexpected(errorAt(op.pos.line, "missing value for " + std::string(context)));
        }
      }
    }
    // Commands, split at the top-level bars; a parenthesized part is stepped over whole.
    std::size_t start = 0;
    // Runs one step past the last token, so that the end closes the final command just as a bar
    // does.
    for (std::size_t i = 0; i <= toks.size(); ++i) {
      if (i < toks.size()) {
        // Jumps to the matching parenthesis, so bars inside it are left for the nested pipeline.
        if (isPunct(toks[i], "(")) i += closing(toks[i]) - &toks[i];
        if (!isPunct(toks[i], "|")) continue;
      }
      // No tokens since the last bar, as in "| f", "a | | b" or "a |". In the last case i is past
      // the end, and the line is taken from the token before it.
      if (i == start) {
        int line = i < toks.size() ? toks[i].pos.line : toks[i - 1].pos.line;
        return std::unexpected(errorAt(line, "missing value for command"));
      }
      auto cmd = parseCommand(toks.subspan(start, i - start), depth);
      if (!cmd) return std::unexpected(cmd.error());
      if (!p.cmds.empty()) {
        // Only later stages are checked: {{1}} is fine, but {{1 | 2}} fails here, naming stage 2.
        switch (cmd->args[0].kind) {
          case Arg::Kind::Dot:
          case Arg::Kind::Nil:
          case Arg::Kind::Constant:
            return std::unexpected(errorAt(
                cmd->pos.line,
                "non executable command in pipeline stage " + std::to_string(p.cmds.size() + 1)));
          default:
            break;
        }
      }
      p.cmds.push_back(std::move(*cmd));
      start = i + 1;
    }
    return p;
  }

  util::Result<Command> parseCommand(Tokens toks, int depth) {
    Command c;
    c.pos = toks[0].pos;
    for (std::size_t i = 0; i < toks.size();) {
      const Token& t = toks[i];
      Arg a;
      a.pos = t.pos;
      a.text = std::string(t.text);
      // Tokens taken up by this operand; a parenthesized pipeline or a glued field raises it.
      std::size_t used = 1;
      switch (t.kind) {
        case Token::Kind::Dot:
          a.kind = Arg::Kind::Dot;
          break;
        case Token::Kind::Field:
          a.kind = Arg::Kind::Field;
          break;
        case Token::Kind::Variable:
          if (!declared(t.text)) {
            return std::unexpected(
                errorAt(t.pos.line, "undefined variable \"" + std::string(t.text) + "\""));
          }
          a.kind = Arg::Kind::Variable;
          a.name = std::string(t.text);
          break;
        case Token::Kind::Ident:
          if (t.text == "true" || t.text == "false") {
            a.kind = Arg::Kind::Constant;
            a.constant = Value::boolean(t.text == "true");
          } else if (t.text == "nil") {
            // nil is accepted only as an argument, never as the first word of a command.
            if (c.args.empty()) return std::unexpected(errorAt(t.pos.line, "nil is not a command"));
            a.kind = Arg::Kind::Nil;
          } else if (isKeyword(t.text)) {
            return std::unexpected(unexpected(t, "operand"));
          } else if (auto f = findBuiltin(t.text)) {
            a.kind = Arg::Kind::Function;
            a.fn = *f;
          } else {
            return std::unexpected(
                errorAt(t.pos.line, "function \"" + std::string(t.text) + "\" not defined"));
          }
          break;
        case Token::Kind::String:
        case Token::Kind::RawString: {
          auto s = unquote(t.text);
          if (!s) return std::unexpected(errorAt(t.pos.line, "invalid syntax"));
          a.kind = Arg::Kind::Constant;
          a.constant = Value::string(*s);
          break;
        }
        case Token::Kind::Char: {
          auto v = unquoteChar(t.text);
          if (!v) return std::unexpected(errorAt(t.pos.line, "invalid syntax"));
          a.kind = Arg::Kind::Constant;
          a.constant = Value::integer(*v);
          break;
        }
        case Token::Kind::Number: {
          bool overflow = false;
          auto v = parseNumber(t.text, overflow);
          if (!v) {
            // parseNumber() returns nothing in both cases; the flag tells a well-formed integer
            // that is too large from bad syntax.
            return std::unexpected(errorAt(
                t.pos.line, overflow ? std::string(t.text) + " overflows int"
                                     : "bad number syntax: \"" + std::string(t.text) + "\""));
          }
          a.kind = Arg::Kind::Constant;
          a.constant = std::move(*v);
          break;
        }
        case Token::Kind::Punct: {
          // Bars were split off and right parentheses paired earlier, so this rejects a stray
          // comma, = or :=.
          if (t.text != "(") return std::unexpected(unexpected(t, "command"));
          const std::size_t close = i + static_cast<std::size_t>(closing(t) - &t);
          if (close == i + 1) {
            return std::unexpected(errorAt(t.pos.line, "missing value for parenthesized pipeline"));
          }
          // Parentheses count towards the same limit as blocks, which bounds the recursion between
          // parsePipeline() and parseCommand().
          if (depth + 1 >= kMaxNesting) return std::unexpected(tooDeep(t.pos.line));
          auto inner = parsePipeline(toks.subspan(i + 1, close - i - 1), "parenthesized pipeline",
                                     depth + 1);
          if (!inner) return std::unexpected(inner.error());
          a.kind = Arg::Kind::Pipe;
          a.text = "(" + describe(*inner) + ")";
          a.pipe = std::make_unique<Pipeline>(std::move(*inner));
          // Counts both parentheses: with "(" at 1 and ")" at 4, four tokens are used.
          used = close - i + 1;
          break;
        }
      }
      // A field glued to the operand before it: $x.Foo, (pipeline).Foo.
      if (i + used < toks.size() && toks[i + used].glued &&
          toks[i + used].kind == Token::Kind::Field) {
        const Token& f = toks[i + used];
        // Only variables and parenthesized pipelines take a glued field; something like "s".Foo is
        // an error.
        if (a.kind != Arg::Kind::Variable && a.kind != Arg::Kind::Pipe) {
          std::string term;
          appendQuoted(a.text, term);
          return std::unexpected(errorAt(f.pos.line, "unexpected . after term " + term));
        }
        a.text += f.text;
        splitFields(f.text, a.fields);
        ++used;
      }
      // A Field token carries its whole path, so .A.B gives the fields A and B.
      if (a.kind == Arg::Kind::Field) splitFields(t.text, a.fields);
      c.args.push_back(std::move(a));
      i += used;
    }
    return c;
  }

  static void splitFields(std::string_view text, std::vector<std::string>& out) {
    while (!text.empty()) {
      // Relies on text starting with a dot, as Field tokens do. ".A.B" yields "A" and leaves ".B"
      // for the next pass, which yields "B" and ends the loop.
      text.remove_prefix(1);  // the dot
      auto dot = text.find('.');
      out.emplace_back(text.substr(0, dot));
      text = dot == std::string_view::npos ? std::string_view() : text.substr(dot);
    }
  }

  std::string_view name_;
  Lexer lex_;
  Tree tree_;
  // Points into the definition being read, which is on the heap and so stays put while nested
  // blocks are parsed.
  std::uint32_t* slots_ = nullptr;
  // Used as a stack with "$" at the bottom; a name may occur twice when an inner scope declares it
  // again.
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  bool inDefine_ = false;
  const Token* base_ = nullptr;     // the tokens match_ pairs
  std::vector<std::size_t> match_;  // for each '(' the index of its ')'
};

}  // namespace

// name serves both as the main template's name and as the prefix of error messages.
util::Result<Tree> parseTemplate(std::string_view name, std::string_view text) {
  return Parser(name, text).run();
}

}  // namespace tmpl
