// The upload server's entry point: one route, the set-up line, then serving on
// :8181 until serving fails.
#include <csignal>
#include <ctime>
#include <thread>

#include "http/server.hpp"
#include "server/server.hpp"
#include "util/output.hpp"
#include "util/util.hpp"

int main() {
  // A client that vanishes mid-reply, or a closed output pipe, must not end the
  // process: writes then fail with EPIPE and each caller handles it.
  std::signal(SIGPIPE, SIG_IGN);
  ::tzset();

  http::Server srv(server::makeRouter());
  util::LogLine({server::kSetUpMessage});
  if (auto listening = srv.listen(server::kListenAddress); !listening) {
    util::HardHandleErr(listening.error());
  }
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  util::HardHandleErr(srv.serve(threads));
  return 1;
}
