#include "form/form_builder.hpp"

#include <algorithm>

#include "form/error_texts.hpp"
#include "form/media_type.hpp"

namespace form {

FormBuilder::FormBuilder(FormLimits limits)
    : limits_(std::move(limits)), memoryLeft_(limits_.maxMemory) {}

util::Result<void> FormBuilder::partBegin(MimeHeader header) {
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
  part_.emplace(filename->second, std::move(header));
  part_->memoryHold_ = MemoryBudget::Hold(limits_.ram);
  return {};
}

util::Result<void> FormBuilder::partData(std::string_view bytes) {
  switch (kind_) {
    case Kind::Skip:
      return {};
    case Kind::Field:
      value_.append(bytes);
      if (static_cast<std::int64_t>(value_.size()) >= valueLeft_)
        return util::Fail(kMessageTooLarge);
      return {};
    case Kind::UnusedFile:
      unusedBytes_ += static_cast<std::int64_t>(bytes.size());
      return {};
    case Kind::KeptFile:
      break;
  }
  if (part_->held() != FilePart::Held::NamedFile &&
      part_->size_ + static_cast<std::int64_t>(bytes.size()) <= memoryLeft_)
    return holdWithinAllowance(bytes);
  return spool(bytes);
}

util::Result<void> FormBuilder::holdWithinAllowance(std::string_view bytes) {
  FilePart& f = *part_;
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (!f.file_ && f.size_ + n <= kHeldInMemory && f.memoryHold_.grow(n)) {
    f.memory_.append(bytes);
    f.size_ += n;
    return {};
  }
  if (!f.file_) {
    // Past kHeldInMemory, or the server's RAM budget is spent: the bytes move to
    // an unnamed file, where the part still counts as in memory.
    if (auto unnamed = SpoolFile::createUnnamed(); unnamed && unnamed->append(f.memory_)) {
      f.file_.emplace(std::move(*unnamed));
      std::string().swap(f.memory_);
      f.memoryHold_.release();
    }
  }
  if (f.file_ && !f.file_->append(bytes)) {
    // The unnamed file only stands in for memory: when it can't take the bytes
    // (a full temp directory), memory does, as the allowance promises.
    auto held = f.file_->contents(f.size_);
    if (!held) return std::unexpected(held.error());
    f.memory_ = std::move(*held);
    f.file_.reset();
    f.memoryHold_.force(f.size_);
  }
  if (!f.file_) {
    f.memoryHold_.force(n);
    f.memory_.append(bytes);
  }
  f.size_ += n;
  return {};
}

util::Result<void> FormBuilder::spool(std::string_view bytes) {
  FilePart& f = *part_;
  if (f.file_ && f.file_->giveName()) {
    // The unnamed file became the spool file, bytes and all.
  } else if (f.held() != FilePart::Held::NamedFile) {
    auto created = SpoolFile::create();
    if (!created) return std::unexpected(created.error());
    if (f.file_) {
      if (auto r = created->appendFrom(*f.file_, f.size_); !r) return r;
    } else if (auto r = created->append(f.memory_); !r) {
      return r;
    }
    f.file_.emplace(std::move(*created));
    std::string().swap(f.memory_);
    f.memoryHold_.release();
  }
  f.size_ += static_cast<std::int64_t>(bytes.size());
  return f.file_->append(bytes);
}

bool FormBuilder::mayWrite(std::int64_t upcoming) const {
  if (form_.file) return false;
  std::int64_t held = 0;
  if (kind_ == Kind::KeptFile) {
    if (part_->file_) return true;
    held = part_->size_;
  }
  // Bytes of unused file parts ending first only lower memoryLeft_ by what they
  // take of `upcoming`, so this bound holds for a kept part begun later too.
  if (held + upcoming > std::min(kHeldInMemory, memoryLeft_)) return true;
  // Other threads take from the budget as well, between this check and the
  // bytes' arrival: a margin of kHeldInMemory keeps a race from writing here
  // unless they take that much within a few microseconds.
  return limits_.ram && limits_.ram->left() < upcoming + kHeldInMemory;
}

bool FormBuilder::mayMoveToFile(std::int64_t upcoming) const {
  if (!mayWrite(upcoming)) return false;
  if (kind_ != Kind::KeptFile || !part_->file_) return true;
  // In a file already: a named one only grows; an unnamed one is named once the
  // part outgrows what is left of maxMemory.
  return part_->held() != FilePart::Held::NamedFile && part_->size_ + upcoming > memoryLeft_;
}

bool FormBuilder::holdsFile() const {
  return (part_ && part_->file_) || (form_.file && form_.file->file_);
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
      if (unusedBytes_ <= memoryLeft_) memoryLeft_ -= unusedBytes_;
      break;
    case Kind::KeptFile: {
      FilePart& f = *part_;
      if (f.held() != FilePart::Held::NamedFile && f.size_ > memoryLeft_) {
        // An empty part with no memory left.
        auto created = SpoolFile::create();
        if (!created) return std::unexpected(created.error());
        f.file_.emplace(std::move(*created));
      }
      if (f.held() != FilePart::Held::NamedFile) memoryLeft_ -= f.size_;
      if (f.file_) {
        if (auto r = f.file_->complete(); !r) return r;
      }
      form_.file = std::move(part_);
      part_.reset();
      break;
    }
  }
  kind_ = Kind::Skip;
  return {};
}

}  // namespace form
