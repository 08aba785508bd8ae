// The upload server's entry point: one route, the set-up line, then serving on
// :8181 until serving fails.
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "http/http_server.hpp"
#include "server/server.hpp"
#include "util/output.hpp"
#include "util/util.hpp"

#ifdef UPLOADSERVER_JEMALLOC
// Freed pages go back to the system a second after they fall idle, by jemalloc's
// own background thread, so an idle server gives back what a burst took. Two
// arenas instead of four per core: each arena's partly used pages are resident,
// so fewer arenas make an idle connection cheaper (1.4 KiB instead of 1.9), and
// the loops' allocations are too few to contend on them.
extern "C" {
const char* malloc_conf = "narenas:2,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: uploadserver [--help | --version]\n"
    "\n"
    "Serves the upload form on GET http://<host>:8181/upload and stores each file\n"
    "posted there below ./test/ in the working directory, which holds the page\n"
    "template upload.gtpl. Listens on every interface; no authentication, no size\n"
    "limit. Console lines go to standard output, log lines to standard error.\n"
    "Runs until stopped (Ctrl-C or SIGTERM).\n";

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers --help and --version, and refuses anything else, before any serving: the
// server itself takes no arguments. Returns the exit status, or -1 to serve.
int answerArguments(int argc, char** argv) {
  if (argc <= 1) return -1;
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--help") {
    writeAll(1, kUsage);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    writeAll(1, "uploadserver " UPLOADSERVER_VERSION "\n");
    return 0;
  }
  const std::string why =
      argc == 2 ? "unknown argument: " + std::string(arg) : std::string("too many arguments");
  writeAll(2, "uploadserver: " + why + "\n" + std::string(kUsage));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = answerArguments(argc, argv); status >= 0) return status;

  // A client that vanishes mid-reply, or a closed output pipe, must not end the
  // process: writes then fail with EPIPE and each caller handles it.
  std::signal(SIGPIPE, SIG_IGN);
  ::tzset();

  server::Services services;  // outlives the server, whose handlers use it
  http::Server srv(server::makeRouter(services));
  util::LogLine({server::kSetUpMessage});
  if (auto listening = srv.listen(server::kListenAddress); !listening) {
    util::HardHandleErr(listening.error());
  }
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  util::HardHandleErr(srv.serve(threads));
  return 1;
}
