#include "http/shared_body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace http {
namespace {

// The file is written once and sealed: pages a socket still holds from it are
// never overwritten, whoever else may get hold of the descriptor.
util::UniqueFd sealedCopy(std::string_view bytes) {
  util::UniqueFd fd(::memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return {};
  while (!bytes.empty()) {
    const ssize_t n =
        util::RetryOnEintr([&] { return ::write(fd.get(), bytes.data(), bytes.size()); });
    if (n <= 0) return {};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return {};
  }
  return fd;
}

}  // namespace

SharedBody::SharedBody(std::string text) : storage_(std::move(text)), size_(storage_.size()) {
  storage_.append(kChunkedEnd);
  file_ = sealedCopy(storage_);
}

}  // namespace http
