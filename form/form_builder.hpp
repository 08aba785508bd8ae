// Turns the parts a MultipartReader reports into a MultipartForm, within the
// budgets of one request: plain field values share a fixed allowance, and file
// content shares the memory limit, beyond which a part goes to a temp file.
#pragma once

#include <cstdint>
#include <string>

#include "form/file_header.hpp"
#include "form/multipart_reader.hpp"

namespace form {

class FormBuilder : public PartSink {
 public:
  // What the plain field values of one body may add up to, exclusive.
  static constexpr std::int64_t kMaxValueBytes = 10 << 20;
  // File bytes held in memory per part; beyond this, a part within the
  // allowance is held in an unnamed file (see FileHeader).
  static constexpr std::int64_t kHeldInMemory = 1 << 20;

  // maxMemory: file content that may stay in memory, shared in body order.
  explicit FormBuilder(std::int64_t maxMemory);

  // A part counts when its Content-Disposition parses, is "form-data" (any case)
  // and has a non-empty name; with a non-empty filename it is a file part, else a
  // plain field. Other parts are read and dropped.
  util::Result<void> partBegin(MimeHeader header) override;

  // Plain field bytes fail with "multipart: message too large" once all values
  // reach kMaxValueBytes. File bytes stay in memory while the part fits what is
  // left of maxMemory; the moment it does not, the part moves whole to a new
  // TempFile (failing with its create or write error).
  util::Result<void> partData(std::string_view bytes) override;

  // Files the finished part; a part kept in memory uses up its size of maxMemory.
  util::Result<void> partEnd() override;

  // The form built so far.
  MultipartForm take() { return std::move(form_); }

 private:
  enum class Kind { kSkip, kField, kFile };

  MultipartForm form_;
  std::int64_t memoryLeft_;
  std::int64_t valueLeft_ = kMaxValueBytes;
  Kind kind_ = Kind::kSkip;
  std::string name_;
  std::string value_;
  FileHeader file_;
};

}  // namespace form
