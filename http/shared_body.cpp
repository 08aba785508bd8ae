/*
 * Makes the in-memory file behind a shared body and sends ranges of it with sendfile(). The
 * constructor fills storage_ and the file once with the same bytes, so an offset into one is an
 * offset into the other. If any step of making the file fails, file_ stays empty and
 * sendFromFile() must not be used.
 */
#include "http/shared_body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "http/chunk_encoder.hpp"

namespace http {
namespace {

// The file is written once and sealed: pages a socket still holds from it are
// never overwritten, whoever else may get hold of the descriptor.
util::UniqueFd sealedCopy(std::string_view bytes) {
  // Without MFD_ALLOW_SEALING the later F_ADD_SEALS would be refused.
  util::UniqueFd fd(::memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return {};
  while (!bytes.empty()) {
    const ssize_t n =
        util::RetryOnEintr([&] { return ::write(fd.get(), bytes.data(), bytes.size()); });
    if (n <= 0) return {};
    // write() may take fewer bytes than asked, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Sealing must follow the writing, as F_SEAL_WRITE blocks further writes; F_SEAL_SEAL fixes the
  // set of seals.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return {};
  }
  return fd;
}

}  // namespace

// size_ is taken before the chunked end is appended, so text() leaves that end out.
SharedBody::SharedBody(std::string text) : storage_(std::move(text)), size_(storage_.size()) {
  storage_.append(kChunkedEnd);
  file_ = sealedCopy(storage_);
}

boost::asio::awaitable<bool> SharedBody::sendFromFile(boost::asio::ip::tcp::socket& socket,
                                                      std::string_view bytes) const {
  // bytes must point into storage_, not into a copy: the pointer difference is the file offset.
  auto offset = static_cast<off_t>(bytes.data() - storage_.data());
  const auto end = static_cast<off_t>(static_cast<std::size_t>(offset) + bytes.size());
  while (offset < end) {
    const ssize_t n = util::RetryOnEintr([&] {
      return ::sendfile(socket.native_handle(), file_.get(), &offset,
                        static_cast<std::size_t>(end - offset));
    });
    // sendfile() has already advanced offset by n.
    if (n > 0) continue;
    // 0 means the file ended before the range did, and trying again would loop forever. EAGAIN
    // means the socket's send buffer is full, so the coroutine waits until it is writable.
    if (n == 0 || errno != EAGAIN) co_return false;
    auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace http
