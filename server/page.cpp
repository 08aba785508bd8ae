#include "server/page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

util::Result<std::string> readWholeFile(std::string_view path) {
  const std::string p(path);
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  util::UniqueFd fd(
      util::retryOnEintr([&] { return ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return std::unexpected(util::fileError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::fileError("read", path, errno));
  // A FIFO, a device or a socket could keep the read waiting for ever.
  if (!S_ISREG(st.st_mode)) return util::fail("open " + p + ": not a regular file");
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = util::retryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::unexpected(util::fileError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

boost::asio::awaitable<void> servePage(http::ResponseWriter& w) {
  const std::time_t now = std::time(nullptr);
  auto text = co_await offLoop([] { return readWholeFile(kTemplateFile); });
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
