#include "server/page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "server/file_work.hpp"
#include "server/token.hpp"
#include "tmpl/template.hpp"
#include "util/fd.hpp"
#include "util/output.hpp"

namespace server {
namespace {

// The last template file a thread read, parsed, and its page for one second.
// The page is shared with the responses still sending it, so a new one is made
// rather than this one changed.
struct LastPage {
  std::string text;
  std::optional<util::Result<tmpl::Template>> page;
  std::time_t second = 0;
  std::shared_ptr<const http::SharedBody> output;
};

void writeUnavailable(http::ResponseWriter& w) {
  w.setStatus(500);
  w.fields()["Content-Type"] = "text/plain; charset=utf-8";
  w.fields()["X-Content-Type-Options"] = "nosniff";
  w.write(kPageUnavailable);
}

}  // namespace

namespace {

// Opens `path` for reading without waiting on a FIFO's writer; anything but a
// regular file is refused, since its read could wait for ever. `size` is the
// file's size at the open.
util::Result<util::UniqueFd> openRegular(std::string_view path, std::size_t& size) {
  const std::string p(path);
  util::UniqueFd fd(
      util::RetryOnEintr([&] { return ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return std::unexpected(util::FileError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::FileError("read", path, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail("open " + p + ": not a regular file");
  size = static_cast<std::size_t>(st.st_size);
  return fd;
}

// Reads fd whole into `out`, reusing its storage. The file had `size` bytes at
// the open: each read asks for one byte more than that size still allows, so a
// read that stops short once `size` bytes are in has met the end (a file that
// reports no size, as some special ones do, is read until a read returns
// nothing). With `nowait`, a read that would have to wait for the disk stops
// with EAGAIN instead.
util::Result<void> readAll(int fd, std::string_view path, std::size_t size, std::string& out,
                           bool nowait) {
  constexpr std::size_t kMinRead = 16384;
  out.clear();
  for (;;) {
    const std::size_t have = out.size();
    const std::size_t ask = have < size ? size - have + 1 : kMinRead;
    ssize_t n = 0;
    out.resize_and_overwrite(have + ask, [&](char* p, std::size_t) {
      iovec v{p + have, ask};
      n = util::RetryOnEintr(
          [&] { return ::preadv2(fd, &v, 1, static_cast<off_t>(have), nowait ? RWF_NOWAIT : 0); });
      return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) return std::unexpected(util::FileError("read", path, errno));
    if (n == 0) return {};
    if (size > 0 && out.size() >= size && static_cast<std::size_t>(n) < ask) return {};
  }
}

// Reads the file at `path` whole into `out` when that needs no wait on a disk:
// the open and the reads of a cached file. nullopt: the rest must be read where
// waiting is harmless.
std::optional<util::Result<void>> readWithoutWaiting(std::string_view path, std::string& out) {
  std::size_t size = 0;
  auto fd = openRegular(path, size);
  if (!fd) return std::unexpected(fd.error());
  if (auto read = readAll(fd->get(), path, size, out, true); !read) {
    if (read.error().code() == EAGAIN || read.error().code() == EOPNOTSUPP) return std::nullopt;
    return std::unexpected(read.error());
  }
  return util::Result<void>{};
}

}  // namespace

util::Result<std::string> readWholeFile(std::string_view path) {
  std::size_t size = 0;
  auto fd = openRegular(path, size);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  if (auto read = readAll(fd->get(), path, size, out, false); !read)
    return std::unexpected(read.error());
  return out;
}

boost::asio::awaitable<void> servePage(Services& services, http::ResponseWriter& w) {
  const std::time_t now = std::time(nullptr);
  // Parsing and rendering are pure functions of the bytes just read and the
  // token's second, so each thread keeps its last result and reuses it only for
  // the very same bytes: an edit of any kind shows on the next request. A memo,
  // not a server's state: kept per thread, it gives every server of the process
  // the page its own read would give. Between
  // a read on the loop and its use nothing waits, so no other request on this
  // thread runs in between and the thread's buffers can be shared.
  thread_local LastPage last;
  thread_local std::string bytes;  // the read's buffer, kept for the next GET
  // A cached page is read on the loop: two hand-offs to the file-work pool would
  // cost more than the read. Only bytes that must come from the disk go there.
  // (An if, not ?:, around co_await: g++ 12 miscompiles it in a conditional.)
  auto cached = readWithoutWaiting(kTemplateFile, bytes);
  util::Result<void> read;
  if (cached) {
    read = *cached;
  } else {
    auto fromDisk =
        co_await offLoop(services.fileWork(), [] { return readWholeFile(kTemplateFile); });
    if (fromDisk) {
      bytes = std::move(*fromDisk);
    } else {
      read = std::unexpected(fromDisk.error());
    }
  }
  if (!read) {
    util::LogLine({read.error().text()});
    writeUnavailable(w);
    co_return;
  }
  if (!last.page || last.text != bytes) {
    last.page.reset();
    last.text.swap(bytes);
    last.page.emplace(tmpl::Template::parse(std::string(kTemplateFile), last.text));
    last.output.reset();
  }
  const auto& page = *last.page;
  if (!page) {
    util::LogLine({page.error().text()});
    writeUnavailable(w);
    co_return;
  }
  if (!last.output || last.second != now) {
    // A rendering error is not acted upon: what was rendered before it is the page.
    tmpl::StringSink sink;
    (void)page->execute(sink, formToken(now));
    last.output = http::shareBody(std::move(sink.text));
    last.second = now;
  }
  w.write(last.output);
}

}  // namespace server
