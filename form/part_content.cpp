#include "form/part_content.hpp"

namespace form {

template <class RamGrants>
PartContent::Held PartContent::place(std::int64_t end, std::int64_t allowance,
                                     RamGrants ramGrants) const {
  if (held() == Held::NamedFile || end > allowance) return Held::NamedFile;
  if (file_ || end > kHeldInMemory || !ramGrants()) return Held::UnnamedFile;
  return Held::Memory;
}

PartContent::Held PartContent::held() const {
  if (!file_) return Held::Memory;
  return file_->path().empty() ? Held::UnnamedFile : Held::NamedFile;
}

util::Result<void> PartContent::append(std::string_view bytes, std::int64_t allowance) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  switch (place(size_ + n, allowance, [&] { return memoryHold_.grow(n); })) {
    case Held::Memory:
      memory_.append(bytes);
      size_ += n;
      return {};
    case Held::UnnamedFile:
      return holdInUnnamedFile(bytes);
    case Held::NamedFile:
      return spool(bytes);
  }
  return {};
}

util::Result<void> PartContent::holdInUnnamedFile(std::string_view bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (!file_) {
    // Past kHeldInMemory, or the server's RAM budget is spent: the bytes move to
    // an unnamed file, where the content still counts as in memory.
    if (auto unnamed = SpoolFile::createUnnamed(); unnamed && unnamed->append(memory_)) {
      file_.emplace(std::move(*unnamed));
      std::string().swap(memory_);
      memoryHold_.release();
    }
  }
  if (file_ && !file_->append(bytes)) {
    // The unnamed file only stands in for memory: when it can't take the bytes
    // (a full temp directory), memory does, as the allowance promises.
    auto held = file_->contents(size_);
    if (!held) return std::unexpected(held.error());
    memory_ = std::move(*held);
    file_.reset();
    memoryHold_.force(size_);
  }
  if (!file_) {
    memoryHold_.force(n);
    memory_.append(bytes);
  }
  size_ += n;
  return {};
}

util::Result<void> PartContent::spool(std::string_view bytes) {
  if (file_ && file_->giveName()) {
    // The unnamed file became the spool file, bytes and all.
  } else if (held() != Held::NamedFile) {
    auto created = SpoolFile::create();
    if (!created) return std::unexpected(created.error());
    if (file_) {
      if (auto r = created->appendFrom(*file_, size_); !r) return r;
    } else if (auto r = created->append(memory_); !r) {
      return r;
    }
    file_.emplace(std::move(*created));
    std::string().swap(memory_);
    memoryHold_.release();
  }
  size_ += static_cast<std::int64_t>(bytes.size());
  return file_->append(bytes);
}

util::Result<void> PartContent::complete(std::int64_t allowance) {
  // Completing adds no bytes: the RAM budget has nothing to grant.
  if (held() != Held::NamedFile &&
      place(size_, allowance, [] { return true; }) == Held::NamedFile) {
    // Only empty content gets here (appends past the allowance spooled it).
    if (auto r = spool({}); !r) return r;
  }
  if (file_) return file_->complete();
  return {};
}

FileWork PartContent::nextWork(std::int64_t upcoming, std::int64_t allowance) const {
  const MemoryBudget* ram = memoryHold_.budget();
  const Held now = held();
  const Held then = place(size_ + upcoming, allowance,
                          [&] { return !ram || ram->left() >= upcoming + kHeldInMemory; });
  if (then != now) return FileWork::Create;
  return now == Held::Memory ? FileWork::None : FileWork::Append;
}

util::Result<std::string> PartContent::contents() const {
  if (!file_) return memory_;
  return file_->contents(size_);
}

util::Result<void> PartContent::moveInto(PartDestination& to) {
  switch (held()) {
    case Held::NamedFile: {
      auto adopted = to.adopt(file_->path(), file_->fd());
      if (!adopted) return std::unexpected(adopted.error());
      if (*adopted) {
        file_->release();
        file_.reset();
        size_ = 0;
        return {};
      }
      return to.copyFrom(file_->fd(), size_);
    }
    case Held::UnnamedFile:
      return to.copyFrom(file_->fd(), size_);
    case Held::Memory:
      return to.write(memory_);
  }
  return {};
}

}  // namespace form
