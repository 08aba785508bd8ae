#include "server/page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "server/file_work.hpp"
#include "server/token.hpp"
#include "tmpl/template.hpp"
#include "util/fd.hpp"
#include "util/output.hpp"

namespace server {
namespace {

class ResponseSink final : public tmpl::Sink {
 public:
  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  void write(std::string_view bytes) override { w_.write(bytes); }

 private:
  http::ResponseWriter& w_;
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
  const std::string token = formToken(std::time(nullptr));
  auto text = co_await offLoop([] { return readWholeFile(kTemplateFile); });
  if (!text) {
    util::LogLine({text.error().text()});
    writeUnavailable(w);
    co_return;
  }
  auto page = tmpl::Template::parse(std::string(kTemplateFile), *text);
  if (!page) {
    util::LogLine({page.error().text()});
    writeUnavailable(w);
    co_return;
  }
  ResponseSink sink(w);
  (void)page->execute(sink, token);
}

}  // namespace server
