/*
 * Reads a part's content out or passes it to a destination, by where its bytes live: in memory, in
 * an unnamed file or in a named one.
 */
#include "form/file_part.hpp"

namespace form {

FilePart::Held FilePart::held() const {
  if (!file_) return Held::Memory;
  return file_->path().empty() ? Held::UnnamedFile : Held::NamedFile;
}

util::Result<std::string> FilePart::contents() const {
  if (!file_) return memory_;
  return file_->contents(size_);
}

util::Result<void> FilePart::moveInto(PartDestination& to) {
  switch (held()) {
    case Held::NamedFile: {
      // Only a file with a path can be adopted; when the destination declines, the bytes are
      // copied instead.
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
