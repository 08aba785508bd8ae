// The header block of one multipart part: field names in canonical form, with
// their values in arrival order, built line by line as the block arrives.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace form {

// Canonical field name -> values in arrival order; std::map gives the bytewise order the echo
// prints.
using MimeHeader = std::map<std::string, std::vector<std::string>>;

// When every byte of name is a token character (letters, digits and
// !#$%&'*+-.^_`|~): each letter upper case when it is first or follows '-', lower
// case otherwise. Any other name (a space, a non-ASCII byte) comes back unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Builds a MimeHeader from physical lines. A line that starts with a space or
// tab continues the previous field and is joined to it with one space; each line
// is trimmed of surrounding spaces and tabs (a CR stays); a field with an empty
// name is ignored.
class MimeHeaderParser {
 public:
  // Takes one line, its line ending already removed. Returns true when it was the
  // blank line that ends the block (empty, or white space starting with a CR). Fails with
  // "malformed MIME header initial line: " + line when the first line is a continuation, and with
  // "malformed MIME header line: " + field when a completed field has no colon.
  util::Result<bool> addLine(std::string_view line);

  // The fields so far; the parser starts a new block afterwards.
  MimeHeader take();

 private:
  util::Result<void> flush();

  bool first_ = true;
  bool hasPending_ = false;
  std::string pending_;
  MimeHeader header_;
};

}  // namespace form
