#include "server/server.hpp"

#include "server/page.hpp"
#include "server/receive.hpp"
#include "util/output.hpp"

namespace server {

boost::asio::awaitable<void> upload(http::ResponseWriter& w, http::Request& r) {
  util::ConsoleLine({"method:", r.method});
  if (r.method == "GET") {
    co_await servePage(w);
  } else {
    co_await receiveUpload(w, r);
  }
}

http::Router makeRouter() {
  http::Router router;
  router.handle(std::string(kRoute), upload);
  return router;
}

}  // namespace server
