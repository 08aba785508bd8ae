/*
 * Binds one route to a coroutine that hands each request to the page or the upload receiver.
 */
#include "server/server.hpp"

#include "server/page.hpp"
#include "server/receive.hpp"
#include "util/output.hpp"

namespace server {

boost::asio::awaitable<void> upload(Services& services, http::ResponseWriter& w, http::Request& r) {
  util::ConsoleLine({"method:", r.method});
  if (r.method == "GET") {
    co_await servePage(services, w);
  } else {
    co_await receiveUpload(services, w, r);
  }
}

http::Router makeRouter(Services& services) {
  http::Router router;
  // Returns upload's awaitable without awaiting it, so w and r must outlive that coroutine, which
  // holds them by reference.
  router.handle(std::string(kRoute), [&services](http::ResponseWriter& w, http::Request& r) {
    return upload(services, w, r);
  });
  return router;
}

}  // namespace server
