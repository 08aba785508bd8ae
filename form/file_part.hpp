// One file part of a parsed form: its header and its content, wherever the parse
// put the content. Callers store it through a PartDestination and never see where
// the bytes live.
#pragma once

#include <cstdint>
#include <string>

#include "form/mime_header.hpp"
#include "form/part_content.hpp"
#include "form/part_destination.hpp"
#include "util/error.hpp"

namespace form {

class FilePart {  // move-only
 public:
  using Held = PartContent::Held;

  FilePart(std::string filename, MimeHeader header, PartContent content)
      : filename_(std::move(filename)), header_(std::move(header)), content_(std::move(content)) {}

  // As sent, after parameter decoding.
  const std::string& filename() const { return filename_; }
  // Content-Transfer-Encoding removed when it was quoted-printable.
  const MimeHeader& header() const { return header_; }
  // Content bytes (decoded).
  std::int64_t size() const { return content_.size(); }
  Held held() const { return content_.held(); }

  // The whole content, read from where it lives.
  util::Result<std::string> contents() const { return content_.contents(); }

  // Hands the content to `to` the cheapest way its storage allows. After an
  // adopt() that took the file, the part is empty.
  util::Result<void> moveInto(PartDestination& to) { return content_.moveInto(to); }

 private:
  std::string filename_;
  MimeHeader header_;
  PartContent content_;
};

}  // namespace form
