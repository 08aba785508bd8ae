/*
 * Sorts each body part into a plain field, the one kept file, a file that is only counted, or
 * nothing, and charges it to the request's budgets. partBegin picks the kind, partData acts on it
 * for each piece, and partEnd settles the budget and stores the result, so the three must run in
 * that order for each part.
 */
#include "form/form_builder.hpp"

#include <algorithm>

#include "form/error_texts.hpp"
#include "form/media_type.hpp"

namespace form {

FormBuilder::FormBuilder(FormLimits limits)
    : limits_(std::move(limits)), memoryLeft_(limits_.maxMemory) {}

util::Result<void> FormBuilder::partBegin(MimeHeader header) {
  // Every early return below leaves the part as Skip, a missing header included, since an empty
  // disposition fails to parse.
  kind_ = Kind::Skip;
  std::string_view disposition;
  if (auto it = header.find("Content-Disposition"); it != header.end())
    disposition = it->second.front();
  auto parsed = parseMediaType(disposition);
  if (!parsed || parsed->type != "form-data") return {};
  auto name = parsed->params.find("name");
  if (name == parsed->params.end() || name->second.empty()) return {};
  auto filename = parsed->params.find("filename");
  if (filename == parsed->params.end() || filename->second.empty()) {
    kind_ = Kind::Field;
    name_ = name->second;
    value_.clear();
    return {};
  }
  if (form_.file || name->second != limits_.filePart) {
    // Nobody can ever look this part up, but it still takes its share of the
    // allowance, so the kept part lands where it would have anyway.
    kind_ = Kind::UnusedFile;
    unusedBytes_ = 0;
    return {};
  }
  kind_ = Kind::KeptFile;
  filename_ = filename->second;
  header_ = std::move(header);
  content_.emplace(limits_.ram);
  return {};
}

util::Result<void> FormBuilder::partData(std::string_view bytes) {
  switch (kind_) {
    case Kind::Skip:
      return {};
    case Kind::Field:
      value_.append(bytes);
      // Checked on each piece, so an oversized value stops early. The bound is exclusive: with 760
      // bytes left, 759 pass and 760 fail.
      if (static_cast<std::int64_t>(value_.size()) >= valueLeft_)
        return util::Fail(kMessageTooLarge);
      return {};
    case Kind::UnusedFile:
      unusedBytes_ += static_cast<std::int64_t>(bytes.size());
      return {};
    case Kind::KeptFile:
      break;
  }
  return content_->append(bytes, memoryLeft_);
}

FileWork FormBuilder::nextWork(std::int64_t upcoming) const {
  if (form_.file) return FileWork::None;
  if (kind_ == Kind::KeptFile) return content_->nextWork(upcoming, memoryLeft_);
  // Bytes of unused file parts ending first only lower memoryLeft_ by what they
  // take of `upcoming`, so a part begun now bounds one begun later too.
  return PartContent(limits_.ram).nextWork(upcoming, memoryLeft_);
}

bool FormBuilder::holdsFile() const {
  return (content_ && content_->held() != PartContent::Held::Memory) ||
         (form_.file && form_.file->held() != FilePart::Held::Memory);
}

util::Result<void> FormBuilder::partEnd() {
  switch (kind_) {
    case Kind::Skip:
      break;
    case Kind::Field:
      valueLeft_ -= static_cast<std::int64_t>(value_.size());
      form_.values[name_].push_back(std::move(value_));
      value_.clear();
      break;
    case Kind::UnusedFile:
      // A part too big for what is left takes nothing: with 64 left, 40 bytes leave 24, and a
      // following 30 still leave 24.
      if (unusedBytes_ <= memoryLeft_) memoryLeft_ -= unusedBytes_;
      break;
    case Kind::KeptFile:
      if (auto r = content_->complete(memoryLeft_); !r) return r;
      // Must be read before content_ is moved from. The reset below is needed because a moved-from
      // optional still holds a value, which holdsFile() would go on asking.
      memoryLeft_ -= content_->allowanceUsed();
      form_.file.emplace(std::move(filename_), std::move(header_), std::move(*content_));
      content_.reset();
      break;
  }
  kind_ = Kind::Skip;
  return {};
}

}  // namespace form
