// What a parsed multipart body holds: its plain fields and its file parts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "form/mime_header.hpp"
#include "form/query.hpp"
#include "form/temp_file.hpp"

namespace form {

// One file part: its header and its content, either in memory or in a temp file.
//
// A part that stays within the memory allowance counts as in memory; past a
// small size its bytes are nevertheless held in an unnamed temp file (spool with
// an empty path), so memory stays small whatever the allowance. A part beyond
// the allowance is spooled to a named temp file.
struct FileHeader {
  std::string filename;           // exactly as sent (after parameter decoding)
  MimeHeader header;              // Content-Transfer-Encoding removed when it was quoted-printable
  std::int64_t size = 0;          // content bytes (decoded)
  std::string memory;             // the content when held in memory
  std::optional<TempFile> spool;  // the content when in a file (file offset 0..size)

  // Spooled beyond the allowance to a named temp file.
  bool spooled() const { return spool && !spool->path().empty(); }
};

struct MultipartForm {
  Values values;                                         // plain fields in body order
  std::map<std::string, std::vector<FileHeader>> files;  // file parts in body order
};

}  // namespace form
