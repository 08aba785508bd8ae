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
struct FileHeader {
  std::string filename;           // exactly as sent (after parameter decoding)
  MimeHeader header;              // Content-Transfer-Encoding removed when it was quoted-printable
  std::int64_t size = 0;          // content bytes (decoded)
  std::string memory;             // the content when it stayed in memory
  std::optional<TempFile> spool;  // the content when spooled (file offset 0..size)
};

struct MultipartForm {
  Values values;                                         // plain fields in body order
  std::map<std::string, std::vector<FileHeader>> files;  // file parts in body order
};

}  // namespace form
