#include "server/page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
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
struct LastPage {
  std::string text;
  std::optional<util::Result<tmpl::Template>> page;
  bool rendered = false;
  std::time_t second = 0;
  std::string output;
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
// regular file is refused, since its read could wait for ever.
util::Result<util::UniqueFd> openRegular(std::string_view path) {
  const std::string p(path);
  util::UniqueFd fd(
      util::RetryOnEintr([&] { return ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return std::unexpected(util::FileError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::FileError("read", path, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail("open " + p + ": not a regular file");
  return fd;
}

// Appends what is left of fd from `out.size()` on. With `nowait`, a read that
// would have to wait for the disk stops with EAGAIN instead (what it read stays).
util::Result<void> readRest(int fd, std::string_view path, std::string& out, bool nowait) {
  char buf[16384];
  for (;;) {
    iovec v{buf, sizeof buf};
    const auto at = static_cast<off_t>(out.size());
    ssize_t n =
        util::RetryOnEintr([&] { return ::preadv2(fd, &v, 1, at, nowait ? RWF_NOWAIT : 0); });
    if (n < 0) return std::unexpected(util::FileError("read", path, errno));
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The page's bytes when they can be had without waiting on a disk: the open and
// the reads of a cached file. nullopt: the rest must be read where waiting is
// harmless.
std::optional<util::Result<std::string>> readWithoutWaiting(std::string_view path) {
  auto fd = openRegular(path);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  if (auto read = readRest(fd->get(), path, out, true); !read) {
    if (read.error().code() == EAGAIN || read.error().code() == EOPNOTSUPP) return std::nullopt;
    return std::unexpected(read.error());
  }
  return out;
}

}  // namespace

util::Result<std::string> readWholeFile(std::string_view path) {
  auto fd = openRegular(path);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  if (auto read = readRest(fd->get(), path, out, false); !read)
    return std::unexpected(read.error());
  return out;
}

boost::asio::awaitable<void> servePage(http::ResponseWriter& w) {
  const std::time_t now = std::time(nullptr);
  // A cached page is read on the loop: two hand-offs to the file-work pool would
  // cost more than the read. Only bytes that must come from the disk go there.
  // (An if, not ?:, around co_await: g++ 12 miscompiles it in a conditional.)
  auto cached = readWithoutWaiting(kTemplateFile);
  util::Result<std::string> text = util::Fail("");
  if (cached) {
    text = std::move(*cached);
  } else {
    text = co_await offLoop([] { return readWholeFile(kTemplateFile); });
  }
  if (!text) {
    util::LogLine({text.error().text()});
    writeUnavailable(w);
    co_return;
  }
  // Parsing and rendering are pure functions of the bytes just read and the
  // token's second, so each thread keeps its last result and reuses it only for
  // the very same bytes: an edit of any kind shows on the next request. Nothing
  // below waits, so no other request on this thread runs in between.
  thread_local LastPage last;
  if (!last.page || last.text != *text) {
    last.page.reset();
    last.text = std::move(*text);
    last.page.emplace(tmpl::Template::parse(std::string(kTemplateFile), last.text));
    last.rendered = false;
  }
  const auto& page = *last.page;
  if (!page) {
    util::LogLine({page.error().text()});
    writeUnavailable(w);
    co_return;
  }
  if (!last.rendered || last.second != now) {
    // A rendering error is not acted upon: what was rendered before it is the page.
    tmpl::StringSink sink;
    (void)page->execute(sink, formToken(now));
    last.output = std::move(sink.text);
    last.second = now;
    last.rendered = true;
  }
  w.write(last.output);
}

}  // namespace server
