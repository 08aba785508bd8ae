/*
 * Cuts template source into items on demand: each call to next() yields a run of text, one whole
 * action with its tokens, a comment, or the end of input. at_ is the read position, and trimNext_
 * carries a closing trim marker over to the text after it. Text and token views point into the
 * source, which must outlive them. Positions come from a scan that only moves forward, so
 * everything is located in source order.
 */
#include "tmpl/lex.hpp"

#include <cstdio>
#include <cstring>

#include "util/utf8.hpp"

namespace tmpl {
namespace {

bool isTrimSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }
bool isAlpha(char ch) {
  // Bytes from 0x80 up count as letters, which keeps a multi-byte UTF-8 name in one token; the
  // cast is needed because char may be signed.
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
         static_cast<unsigned char>(ch) >= 0x80;
}
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isAlnum(char ch) { return isAlpha(ch) || isDigit(ch); }

std::string badCharacter(std::string_view s, std::size_t i) {
  util::Rune r = util::DecodeRune(s, i);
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

}  // namespace

util::Error Lexer::errorAt(int line, std::string_view what) const {
  std::string t = "template: ";
  t += name_;
  t += ':';
  t += std::to_string(line);
  t += ": ";
  t += what;
  return util::Error(std::move(t));
}

// Offsets must be asked for in increasing order.
Pos Lexer::locate(std::size_t off) {
  // Resumes at seen_ rather than at the start. For "ab\ncd" and offset 4, the newline at 2 makes
  // line_ 2 and lineStart_ 3, so the column is 1.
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

util::Result<Item> Lexer::next() {
  for (;;) {
    if (at_ >= src_.size()) return Item{Item::Kind::Eof, {}, {}, locate(src_.size())};
    auto open = src_.find("{{", at_);
    if (open == at_) return lexAction();
    std::string_view text = src_.substr(at_, open == std::string_view::npos ? open : open - at_);
    at_ = open == std::string_view::npos ? src_.size() : open;
    if (trimNext_) {
      while (!text.empty() && isTrimSpace(text.front())) text.remove_prefix(1);
      trimNext_ = false;
    }
    // The dash is a marker only with white space after it: "{{- x}}" trims the text before it,
    // while "{{-3}}" holds the number -3.
    if (open != std::string_view::npos && open + 3 < src_.size() && src_[open + 2] == '-' &&
        isTrimSpace(src_[open + 3])) {
      while (!text.empty() && isTrimSpace(text.back())) text.remove_suffix(1);
    }
    // Text trimmed down to nothing is dropped; at_ already stands at the next action or the end,
    // so the loop goes on from there.
    if (!text.empty()) return Item{Item::Kind::Text, text, {}, {}};
  }
}

util::Result<Item> Lexer::lexAction() {
  const std::size_t open = at_;
  const Pos start = locate(open);
  // Cleared here too, because two adjacent actions have no text between them to use the flag up:
  // in "{{a -}}{{b}} c" the space before c stays.
  trimNext_ = false;
  std::size_t i = open + 2;
  if (i + 1 < src_.size() && src_[i] == '-' && isTrimSpace(src_[i + 1])) i += 2;
  if (src_.substr(i).starts_with("/*")) return lexComment(i, start);
  Item item{Item::Kind::Action, {}, {}, start};
  std::size_t prevEnd = std::string_view::npos;
  for (;;) {
    while (i < src_.size() && isTrimSpace(src_[i])) ++i;
    // Reports the line of the opening braces, since the scan may have run to the end of the input.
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
    // In "$x.Foo" the field starts where "$x" ended and is glued; in "$x .Foo" it is a separate
    // operand.
    tok->glued = prevEnd == i;
    item.tokens.push_back(*tok);
    i += tok->text.size();
    prevEnd = i;
  }
}

util::Result<Item> Lexer::lexComment(std::size_t i, Pos start) {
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

// Needs i inside the source and not on white space. A token has at least one byte, which keeps
// lexAction() advancing.
util::Result<Token> Lexer::lexToken(std::size_t i) {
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
    // Deliberately loose: "12abc" becomes one Number token for the parser to reject. A sign
    // continues the number only after an exponent letter, as in "1e+5".
    while (n < s.size() &&
           (isAlnum(s[n]) || s[n] == '.' ||
            ((s[n] == '+' || s[n] == '-') &&
             (s[n - 1] == 'e' || s[n - 1] == 'E' || s[n - 1] == 'p' || s[n - 1] == 'P')))) {
      ++n;
    }
    return make(Token::Kind::Number, n);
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
      if (ch != '`' && s[n] == '\n') break;
      // Steps over the escaped character so that \" does not end the literal. A newline is not
      // skipped, so the check above still stops at it.
      if (ch != '`' && s[n] == '\\' && n + 1 < s.size() && s[n + 1] != '\n') ++n;
    }
    if (n >= s.size() || s[n] != ch) {
      return std::unexpected(errorAt(pos.line, ch == '"'   ? "unterminated quoted string"
                                               : ch == '`' ? "unterminated raw quoted string"
                                                           : "unterminated character constant"));
    }
    return make(ch == '"'   ? Token::Kind::String
                : ch == '`' ? Token::Kind::RawString
                            : Token::Kind::Char,
                n + 1);
  }
  if (s.starts_with(":=")) return make(Token::Kind::Punct, 2);
  if (ch == '|' || ch == '(' || ch == ')' || ch == ',' || ch == '=') {
    return make(Token::Kind::Punct, 1);
  }
  return std::unexpected(errorAt(pos.line, badCharacter(src_, i)));
}

}  // namespace tmpl
