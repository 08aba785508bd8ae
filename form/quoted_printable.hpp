// Streaming decoder for part content sent with Content-Transfer-Encoding
// quoted-printable; input may arrive split at any byte.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace form {

// Decodes "=XX" (hex digits in either case) to its byte; removes soft line breaks
// ("=" at the end of a line, after that line's trailing white space); drops spaces
// and tabs before a line ending (CR LF or LF, kept as sent); keeps an "=" that
// starts no escape and bytes from 0x80 up as they are; ignores a final "=".
class QuotedPrintableDecoder {
 public:
  // Appends the decoded form of in to out; bytes whose meaning depends on what
  // follows are held back. Fails with "quotedprintable: invalid unescaped byte
  // 0xNN in body" for a control byte other than TAB, CR and LF, and with
  // "quotedprintable: invalid bytes after =: " + the quoted bytes for "=" followed
  // by white space that is not a line ending.
  util::Result<void> decode(std::string_view in, std::string& out);

  // Ends the input: appends what was held back, or fails as above.
  util::Result<void> finish(std::string& out);

  // Bytes taken in but not yet decoded.
  std::size_t held() const { return hold_.size(); }

 private:
  util::Result<void> step(char c, std::string& out);
  util::Result<void> emitLiteral(char c, std::string& out);

  // Undecided bytes: white space, "=", "=" and one hex digit, or "=" and white space.
  std::string hold_;
};

}  // namespace form
