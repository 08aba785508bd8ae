#include "form/form_builder.hpp"

#include "form/media_type.hpp"

namespace form {

FormBuilder::FormBuilder(std::int64_t maxMemory) : memoryLeft_(maxMemory) {}

util::Result<void> FormBuilder::partBegin(MimeHeader header) {
  kind_ = Kind::kSkip;
  std::string_view disposition;
  if (auto it = header.find("Content-Disposition"); it != header.end())
    disposition = it->second.front();
  auto parsed = parseMediaType(disposition);
  if (!parsed || parsed->type != "form-data") return {};
  auto name = parsed->params.find("name");
  if (name == parsed->params.end() || name->second.empty()) return {};
  name_ = name->second;
  auto filename = parsed->params.find("filename");
  if (filename == parsed->params.end() || filename->second.empty()) {
    kind_ = Kind::kField;
    value_.clear();
    return {};
  }
  kind_ = Kind::kFile;
  file_ = FileHeader{};
  file_.filename = filename->second;
  file_.header = std::move(header);
  return {};
}

util::Result<void> FormBuilder::partData(std::string_view bytes) {
  switch (kind_) {
    case Kind::kSkip:
      return {};
    case Kind::kField:
      value_.append(bytes);
      if (static_cast<std::int64_t>(value_.size()) >= valueLeft_)
        return util::fail("multipart: message too large");
      return {};
    case Kind::kFile:
      break;
  }
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (!file_.spooled() && file_.size + n <= memoryLeft_) {
    // Within the allowance. Past kHeldInMemory the bytes move to an unnamed
    // file, where the part still counts as in memory.
    if (!file_.spool && file_.size + n > kHeldInMemory) {
      if (auto unnamed = TempFile::createUnnamed(); unnamed && unnamed->append(file_.memory)) {
        file_.spool.emplace(std::move(*unnamed));
        std::string().swap(file_.memory);
      }
    }
    if (file_.spool && !file_.spool->append(bytes)) {
      // The unnamed file only stands in for memory: when it can't take the
      // bytes (a full temp directory), memory does, as the allowance promises.
      auto held = file_.spool->contents(file_.size);
      if (!held) return std::unexpected(held.error());
      file_.memory = std::move(*held);
      file_.spool.reset();
    }
    file_.size += n;
    if (!file_.spool) file_.memory.append(bytes);
    return {};
  }
  if (!file_.spooled()) {
    auto created = TempFile::create();
    if (!created) return std::unexpected(created.error());
    if (file_.spool) {
      if (auto r = created->appendFrom(*file_.spool, file_.size); !r) return r;
    } else if (auto r = created->append(file_.memory); !r) {
      return r;
    }
    file_.spool.emplace(std::move(*created));
    std::string().swap(file_.memory);
  }
  file_.size += n;
  return file_.spool->append(bytes);
}

util::Result<void> FormBuilder::partEnd() {
  switch (kind_) {
    case Kind::kSkip:
      break;
    case Kind::kField:
      valueLeft_ -= static_cast<std::int64_t>(value_.size());
      form_.values[name_].push_back(std::move(value_));
      value_.clear();
      break;
    case Kind::kFile:
      if (!file_.spooled() && file_.size > memoryLeft_) {  // an empty part with no memory left
        auto created = TempFile::create();
        if (!created) return std::unexpected(created.error());
        file_.spool.emplace(std::move(*created));
      }
      if (!file_.spooled()) memoryLeft_ -= file_.size;
      form_.files[name_].push_back(std::move(file_));
      file_ = FileHeader{};
      break;
  }
  kind_ = Kind::kSkip;
  return {};
}

}  // namespace form
