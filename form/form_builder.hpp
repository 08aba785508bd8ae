// Turns the parts a MultipartReader reports into a MultipartForm, within the
// budgets of one request: plain field values share a fixed allowance, and file
// content shares the memory limit, beyond which a part goes to a spool file (where
// its content lives is PartContent's to decide).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "form/file_part.hpp"
#include "form/form_limits.hpp"
#include "form/mime_header.hpp"
#include "form/multipart_reader.hpp"
#include "form/part_content.hpp"
#include "form/query.hpp"

namespace form {

struct MultipartForm {
  Values values;                 // plain fields in body order
  std::optional<FilePart> file;  // the first file part named FormLimits::filePart
};

class FormBuilder : public PartSink {
 public:
  // What the plain field values of one body may add up to, exclusive.
  static constexpr std::int64_t kMaxValueBytes = 10 << 20;

  explicit FormBuilder(FormLimits limits);

  // A part counts when its Content-Disposition parses, is "form-data" (any case)
  // and has a non-empty name; with a non-empty filename it is a file part, else a
  // plain field. Other parts are read and dropped.
  util::Result<void> partBegin(MimeHeader header) override;

  // Plain field bytes fail with "multipart: message too large" once all values
  // reach kMaxValueBytes. The kept file part's bytes are appended to its content
  // with what is left of maxMemory as its allowance (PartContent::append). Bytes
  // of other file parts are only counted.
  util::Result<void> partData(std::string_view bytes) override;

  // Ends the part; a file part that stayed within what was left of maxMemory uses
  // up its size of it, whether kept or not.
  util::Result<void> partEnd() override;

  // The file work that handing this builder at most `upcoming` more content bytes
  // (any parts, any number of them) may do: that of the kept part's content, or of
  // one begun within those bytes. None once the kept part is complete: nothing
  // else is written.
  FileWork nextWork(std::int64_t upcoming) const;

  // Whether the form built so far holds a file, whose removal may be slow.
  bool holdsFile() const;

  // The form built so far.
  MultipartForm take() { return std::move(form_); }

 private:
  enum class Kind { Skip, Field, KeptFile, UnusedFile };

  FormLimits limits_;
  MultipartForm form_;
  std::int64_t memoryLeft_;
  std::int64_t valueLeft_ = kMaxValueBytes;
  Kind kind_ = Kind::Skip;
  std::string name_;
  std::string value_;
  // The kept file part while it is read.
  std::string filename_;
  MimeHeader header_;
  std::optional<PartContent> content_;
  std::int64_t unusedBytes_ = 0;  // content of the unused file part being read
};

}  // namespace form
