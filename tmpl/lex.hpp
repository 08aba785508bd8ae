// The lexer: splits template text into literal text, comments and actions,
// applying the trim markers, and an action into tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tmpl {

// Where something stands: 1-based line, 0-based byte offset in that line.
struct Pos {
  int line = 1;
  int col = 0;
};

struct Token {
  enum class Kind : std::uint8_t {
    Dot,        // .
    Field,      // .Name or .A.B
    Ident,      // a function name or keyword
    Variable,   // $ or $name
    String,     // "..." as written, quotes included
    RawString,  // `...`
    Char,       // '...'
    Number,     // as written
    Punct,      // | ( ) , := =
  };
  Kind kind;
  std::string_view text;
  Pos pos;
  bool glued = false;  // starts right where the previous token ended
};

struct Item {
  enum class Kind : std::uint8_t { Text, Action, Comment, Eof };
  Kind kind;
  std::string_view text;      // Text, after trimming
  std::vector<Token> tokens;  // Action
  Pos pos;                    // where "{{" (or the end of the input) is
};

class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  // The next item; Text items are never empty.
  util::Result<Item> next();

  // "template: <name>:<line>: <what>"
  util::Error errorAt(int line, std::string_view what) const;

 private:
  Pos locate(std::size_t off);
  util::Result<Item> lexAction();
  util::Result<Item> lexComment(std::size_t i, Pos start);
  util::Result<Token> lexToken(std::size_t i);

  std::string_view name_;
  std::string_view src_;
  std::size_t at_ = 0;
  bool trimNext_ = false;
  std::size_t seen_ = 0;
  int line_ = 1;
  std::size_t lineStart_ = 0;
};

}  // namespace tmpl
