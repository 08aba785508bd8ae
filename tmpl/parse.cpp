#include "tmpl/parse.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "tmpl/utf8.hpp"

namespace tmpl {
namespace {

bool isTrimSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }
bool isAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isAlnum(char ch) { return isAlpha(ch) || isDigit(ch); }

struct Token {
  enum class Kind : std::uint8_t { Dot, Field, Ident, Variable, Constant, Punct };
  Kind kind;
  std::string_view text;
  Pos pos;
};

struct Item {
  enum class Kind : std::uint8_t { Text, Action, Comment, Eof };
  Kind kind;
  std::string_view text;      // Text
  std::vector<Token> tokens;  // Action
  Pos pos;                    // where "{{" (or the end of the input) is
};

// How a list of nodes ended.
struct Terminator {
  enum class Kind : std::uint8_t { Eof, Else, End };
  Kind kind = Kind::Eof;
  std::vector<Token> tokens;
  Pos pos;
};

std::string badCharacter(std::string_view s, std::size_t i) {
  Rune r = decodeRune(s, i);
  char buf[48];
  auto b = static_cast<unsigned char>(s[i]);
  if (!r.valid) {
    std::snprintf(buf, sizeof buf, "bad character U+FFFD '\\x%02x'", b);
  } else if (r.cp < 0x20 || r.cp == 0x7f) {
    std::snprintf(buf, sizeof buf, "bad character U+%04X '\\x%02x'", static_cast<unsigned>(r.cp),
                  b);
  } else {
    std::snprintf(buf, sizeof buf, "bad character U+%04X '%.*s'", static_cast<unsigned>(r.cp),
                  static_cast<int>(r.size), s.data() + i);
  }
  return buf;
}

// Parsing, compiling and destroying a tree recurse once per level; this bound
// keeps a hostile or broken template far from the stack's end.
constexpr int kMaxNesting = 1000;

class Parser {
 public:
  Parser(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  util::Result<std::vector<Node>> run() {
    Terminator term;
    auto nodes = parseList(0, term);
    if (!nodes) return std::unexpected(nodes.error());
    return nodes;
  }

 private:
  util::Error errorAt(int line, std::string_view what) const {
    std::string t = "template: ";
    t += name_;
    t += ':';
    t += std::to_string(line);
    t += ": ";
    t += what;
    return util::Error(std::move(t));
  }

  util::Error tooDeep(int line) const {
    return errorAt(line, "blocks nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }

  // The position of byte `off`; offsets must be asked for in increasing order.
  Pos locate(std::size_t off) {
    while (seen_ < off) {
      const void* nl = std::memchr(src_.data() + seen_, '\n', off - seen_);
      if (nl == nullptr) {
        seen_ = off;
        break;
      }
      ++line_;
      seen_ = static_cast<std::size_t>(static_cast<const char*>(nl) - src_.data()) + 1;
      lineStart_ = seen_;
    }
    return Pos{line_, static_cast<int>(off - lineStart_)};
  }

  util::Result<Item> next() {
    if (at_ >= src_.size()) return Item{Item::Kind::Eof, {}, {}, locate(src_.size())};
    auto open = src_.find("{{", at_);
    if (open != at_) {
      std::string_view text = src_.substr(at_, open == std::string_view::npos ? open : open - at_);
      at_ = open == std::string_view::npos ? src_.size() : open;
      if (trimNext_) {
        while (!text.empty() && isTrimSpace(text.front())) text.remove_prefix(1);
        trimNext_ = false;
      }
      if (open != std::string_view::npos && open + 3 < src_.size() && src_[open + 2] == '-' &&
          isTrimSpace(src_[open + 3])) {
        while (!text.empty() && isTrimSpace(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) return Item{Item::Kind::Text, text, {}, {}};
      return next();
    }
    return lexAction();
  }

  util::Result<Item> lexAction() {
    const std::size_t open = at_;
    const Pos start = locate(open);
    trimNext_ = false;
    std::size_t i = open + 2;
    if (i + 1 < src_.size() && src_[i] == '-' && isTrimSpace(src_[i + 1])) i += 2;
    if (src_.substr(i).starts_with("/*")) return lexComment(i, start);
    Item item{Item::Kind::Action, {}, {}, start};
    for (;;) {
      while (i < src_.size() && isTrimSpace(src_[i])) ++i;
      if (i >= src_.size()) return std::unexpected(errorAt(start.line, "unclosed action"));
      std::string_view rest = src_.substr(i);
      if (rest.starts_with("}}")) {
        at_ = i + 2;
        return item;
      }
      if (rest.starts_with("-}}") && isTrimSpace(src_[i - 1])) {
        trimNext_ = true;
        at_ = i + 3;
        return item;
      }
      auto tok = lexToken(i);
      if (!tok) return std::unexpected(tok.error());
      item.tokens.push_back(*tok);
      i += tok->text.size();
    }
  }

  util::Result<Item> lexComment(std::size_t i, Pos start) {
    auto end = src_.find("*/", i + 2);
    if (end == std::string_view::npos) {
      return std::unexpected(errorAt(start.line, "unclosed comment"));
    }
    std::size_t k = end + 2;
    if (src_.substr(k).starts_with("}}")) {
      at_ = k + 2;
      return Item{Item::Kind::Comment, {}, {}, start};
    }
    std::size_t ws = k;
    while (ws < src_.size() && isTrimSpace(src_[ws])) ++ws;
    if (ws > k && src_.substr(ws).starts_with("-}}")) {
      trimNext_ = true;
      at_ = ws + 3;
      return Item{Item::Kind::Comment, {}, {}, start};
    }
    return std::unexpected(errorAt(locate(k).line, "comment ends before closing delimiter"));
  }

  util::Result<Token> lexToken(std::size_t i) {
    const Pos pos = locate(i);
    std::string_view s = src_.substr(i);
    auto make = [&](Token::Kind k, std::size_t n) { return Token{k, s.substr(0, n), pos}; };
    char ch = s[0];
    std::size_t n = 1;
    if (ch == '.' && s.size() > 1 && isAlpha(s[1])) {
      n = 0;
      while (n + 1 < s.size() && s[n] == '.' && isAlpha(s[n + 1])) {
        ++n;
        while (n < s.size() && isAlnum(s[n])) ++n;
      }
      return make(Token::Kind::Field, n);
    }
    if (isDigit(ch) || ((ch == '.' || ch == '+' || ch == '-') && s.size() > 1 && isDigit(s[1]))) {
      while (n < s.size() && (isAlnum(s[n]) || s[n] == '.')) ++n;
      return make(Token::Kind::Constant, n);
    }
    if (ch == '.') return make(Token::Kind::Dot, 1);
    if (isAlpha(ch)) {
      while (n < s.size() && isAlnum(s[n])) ++n;
      return make(Token::Kind::Ident, n);
    }
    if (ch == '$') {
      while (n < s.size() && isAlnum(s[n])) ++n;
      return make(Token::Kind::Variable, n);
    }
    if (ch == '"' || ch == '\'' || ch == '`') {
      for (; n < s.size() && s[n] != ch; ++n) {
        if (ch != '`' && (s[n] == '\n')) break;
        if (ch != '`' && s[n] == '\\') ++n;
      }
      if (n >= s.size() || s[n] != ch) {
        return std::unexpected(errorAt(pos.line, ch == '"'   ? "unterminated quoted string"
                                                 : ch == '`' ? "unterminated raw quoted string"
                                                             : "unterminated character constant"));
      }
      return make(Token::Kind::Constant, n + 1);
    }
    if (s.starts_with(":=")) return make(Token::Kind::Punct, 2);
    if (ch == '|' || ch == '(' || ch == ')' || ch == ',' || ch == '=') {
      return make(Token::Kind::Punct, 1);
    }
    return std::unexpected(errorAt(pos.line, badCharacter(src_, i)));
  }

  // Why `t` can't be the operand of an action or condition, or nothing if it can.
  std::optional<util::Error> rejectOperand(const Token& t) const {
    std::string what;
    switch (t.kind) {
      case Token::Kind::Dot:
      case Token::Kind::Field:
        return std::nullopt;
      case Token::Kind::Ident:
        if (t.text == "range" || t.text == "define" || t.text == "template" || t.text == "block" ||
            t.text == "break" || t.text == "continue") {
          what = "{{" + std::string(t.text) + "}} is not supported";
        } else if (t.text == "nil") {
          what = "nil is not a command";
        } else if (t.text == "true" || t.text == "false") {
          what = "constant values are not supported";
        } else {
          what = "function \"" + std::string(t.text) + "\" not defined";
        }
        break;
      case Token::Kind::Variable:
        what = "undefined variable \"" + std::string(t.text) + "\"";
        break;
      case Token::Kind::Constant:
        what = "constant values are not supported";
        break;
      case Token::Kind::Punct:
        what = "unexpected \"" + std::string(t.text) + "\" in command";
        break;
    }
    return errorAt(t.pos.line, what);
  }

  // Why tokens after the operand `first` are not allowed.
  util::Error rejectExtra(const Token& extra, std::string_view after) const {
    if (extra.text == "|") return errorAt(extra.pos.line, "pipelines are not supported");
    return errorAt(extra.pos.line,
                   "unexpected \"" + std::string(extra.text) + "\" in " + std::string(after));
  }

  static void appendText(std::vector<Node>& nodes, std::string_view text) {
    if (!nodes.empty() && nodes.back().kind == Node::Kind::Text) {
      nodes.back().text += text;
      return;
    }
    Node n;
    n.text = std::string(text);
    nodes.push_back(std::move(n));
  }

  util::Result<std::vector<Node>> parseList(int depth, Terminator& term) {
    std::vector<Node> nodes;
    for (;;) {
      auto item = next();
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
      const auto& toks = item->tokens;
      if (toks.empty()) {
        return std::unexpected(errorAt(item->pos.line, "missing value for command"));
      }
      const Token& t0 = toks[0];
      if (t0.kind == Token::Kind::Ident && (t0.text == "else" || t0.text == "end")) {
        if (depth == 0) {
          return std::unexpected(
              errorAt(t0.pos.line, "unexpected {{" + std::string(t0.text) + "}}"));
        }
        if (t0.text == "end" && toks.size() > 1)
          return std::unexpected(rejectExtra(toks[1], "end"));
        term.kind = t0.text == "end" ? Terminator::Kind::End : Terminator::Kind::Else;
        term.tokens = toks;
        term.pos = t0.pos;
        return nodes;
      }
      if (t0.kind == Token::Kind::Ident && (t0.text == "if" || t0.text == "with")) {
        if (depth >= kMaxNesting) return std::unexpected(tooDeep(t0.pos.line));
        auto block = parseBlock(std::span(toks), depth);
        if (!block) return std::unexpected(block.error());
        nodes.push_back(std::move(*block));
        continue;
      }
      if (auto bad = rejectOperand(t0)) return std::unexpected(*bad);
      if (toks.size() > 1) return std::unexpected(rejectExtra(toks[1], "operand"));
      Node n;
      n.kind = t0.kind == Token::Kind::Dot ? Node::Kind::Dot : Node::Kind::Field;
      n.text = std::string(t0.text);
      n.pos = t0.pos;
      nodes.push_back(std::move(n));
    }
  }

  // toks[0] is "if" or "with"; reads up to and including the matching {{end}}.
  util::Result<Node> parseBlock(std::span<const Token> toks, int depth) {
    const Token& kw = toks[0];
    Node n;
    n.kind = kw.text == "if" ? Node::Kind::If : Node::Kind::With;
    n.pos = kw.pos;
    if (toks.size() < 2) {
      return std::unexpected(errorAt(kw.pos.line, "missing value for " + std::string(kw.text)));
    }
    if (auto bad = rejectOperand(toks[1])) return std::unexpected(*bad);
    if (toks.size() > 2) return std::unexpected(rejectExtra(toks[2], kw.text));
    n.text = std::string(toks[1].text);
    n.condPos = toks[1].pos;
    n.condIsField = toks[1].kind == Token::Kind::Field;

    Terminator term;
    auto body = parseList(depth + 1, term);
    if (!body) return std::unexpected(body.error());
    n.body = std::move(*body);
    if (term.kind == Terminator::Kind::End) return n;

    // {{else}}, {{else if ...}} or {{else with ...}}
    std::vector<Token> elseToks = std::move(term.tokens);
    if (elseToks.size() == 1) {
      auto elseBody = parseList(depth + 1, term);
      if (!elseBody) return std::unexpected(elseBody.error());
      if (term.kind != Terminator::Kind::End) {
        return std::unexpected(errorAt(term.pos.line, "expected end; found {{else}}"));
      }
      n.elseBody = std::move(*elseBody);
      return n;
    }
    const Token& k2 = elseToks[1];
    if (k2.kind != Token::Kind::Ident || (k2.text != "if" && k2.text != "with")) {
      return std::unexpected(rejectExtra(k2, "else"));
    }
    // Each link of an else chain nests one level deeper in the tree.
    if (depth + 1 >= kMaxNesting) return std::unexpected(tooDeep(k2.pos.line));
    auto chained = parseBlock(std::span<const Token>(elseToks).subspan(1), depth + 1);
    if (!chained) return std::unexpected(chained.error());
    n.elseBody.push_back(std::move(*chained));
    return n;
  }

  std::string_view name_;
  std::string_view src_;
  std::size_t at_ = 0;
  bool trimNext_ = false;
  std::size_t seen_ = 0;
  int line_ = 1;
  std::size_t lineStart_ = 0;
};

}  // namespace

util::Result<std::vector<Node>> parseTemplate(std::string_view name, std::string_view text) {
  return Parser(name, text).run();
}

}  // namespace tmpl
