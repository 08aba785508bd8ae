#include "server/page.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "server/token.hpp"
#include "tmpl/template.hpp"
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
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(util::fileError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(util::fileError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

boost::asio::awaitable<void> servePage(http::ResponseWriter& w) {
  const std::string token = formToken(std::time(nullptr));
  auto text = readWholeFile(kTemplateFile);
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
