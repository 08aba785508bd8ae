/*
 * Opens a listening socket from a textual address and accepts connections from it in a coroutine.
 * listen() makes the socket with system calls, then hands it to an asio acceptor, which the
 * Listener keeps with the address its errors show. acceptLoop() passes each new socket to
 * serveConnection() and waits out temporary failures with growing delays. close() makes the loop
 * end with ECANCELED.
 */
#include "http/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "http/connection.hpp"
#include "http/duration.hpp"
#include "util/fd.hpp"
#include "util/output.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Endpoint {
  std::string host;
  unsigned short port = 0;
};

util::Result<Endpoint> splitAddress(std::string_view address) {
  // The last colon splits, so the colons inside "[::1]:80" stay with the host.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return util::Fail("missing port in address");
  Endpoint ep;
  ep.host = std::string(address.substr(0, colon));
  if (ep.host.size() >= 2 && ep.host.front() == '[' && ep.host.back() == ']') {
    ep.host = ep.host.substr(1, ep.host.size() - 2);
  }
  std::string_view port = address.substr(colon + 1);
  unsigned long value = 0;
  // An empty port leaves the value at 0, which lets the system choose one.
  for (char c : port) {
    if (c < '0' || c > '9') return util::Fail("invalid port " + std::string(port));
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked at each digit, so the value never exceeds 655359 and a long string of digits can't
    // overflow it.
    if (value > 65535) return util::Fail("invalid port " + std::string(port));
  }
  ep.port = static_cast<unsigned short>(value);
  return ep;
}

util::Error listenError(std::string_view address, std::string_view call, int err) {
  return util::Error(
      "listen tcp " + std::string(address) + ": " + std::string(call) + ": " + util::ErrnoText(err),
      err);
}

}  // namespace

util::Result<Listener> Listener::listen(asio::io_context& io, std::string_view address) {
  auto ep = splitAddress(address);
  if (!ep) return util::Fail("listen tcp " + std::string(address) + ": " + ep.error().text());

  // Raw calls, so a failure names the call that failed.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  util::UniqueFd fd;
  if (ep->host.empty()) {
    fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Falls back to IPv4 only where IPv6 is not supported. After another failure, such as EMFILE,
    // the family stays and the call below tries again and reports its own errno.
    if (!fd && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) family = AF_INET;
  } else {
    in6_addr probe{};
    // Whatever does not parse as IPv6 is taken for IPv4. Host names are not resolved: "localhost"
    // ends in the EINVAL error below.
    family = ::inet_pton(AF_INET6, ep->host.c_str(), &probe) == 1 ? AF_INET6 : AF_INET;
  }
  if (!fd) fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(listenError(address, "socket", errno));

  int on = 1, off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Turning IPV6_V6ONLY off lets one IPv6 socket take IPv4 connections as well.
  if (family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ep->port);
    a->sin6_addr = in6addr_any;
    if (!ep->host.empty() && ::inet_pton(AF_INET6, ep->host.c_str(), &a->sin6_addr) != 1) {
      return std::unexpected(listenError(address, "bind", EINVAL));
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(ep->port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!ep->host.empty() && ::inet_pton(AF_INET, ep->host.c_str(), &a->sin_addr) != 1) {
      return std::unexpected(listenError(address, "bind", EINVAL));
    }
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(listenError(address, "bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(listenError(address, "listen", errno));
  }

  // The timer service is made on first use and may need descriptors of its own:
  // make it now, not in the middle of a descriptor shortage that a timer is to wait out.
  { asio::steady_timer warmUp(io); }

  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(listenError(address, "listen", ec.value()));
  fd.release();  // the acceptor owns it now
  std::string shown;
  if (ep->host.empty()) {
    shown = family == AF_INET6 ? "[::]" : "0.0.0.0";
  } else {
    shown = family == AF_INET6 ? "[" + ep->host + "]" : ep->host;
  }
  // Read back from the socket, so a requested port 0 shows as the port actually given.
  shown += ":" + std::to_string(acceptor.local_endpoint().port());
  return Listener(std::move(acceptor), std::move(shown));
}

// Throws once the acceptor is closed, since this form of local_endpoint() reports errors by
// exception.
unsigned short Listener::port() const { return acceptor_.local_endpoint().port(); }

void Listener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

bool Listener::isTemporaryAcceptError(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == EAGAIN || err == EWOULDBLOCK ||
         err == ETIMEDOUT;
}

std::chrono::milliseconds Listener::nextRetryDelay(std::chrono::milliseconds current) {
  using std::chrono::milliseconds;
  if (current.count() == 0) return milliseconds(5);
  // 640 ms would double to 1280 and is cut to 1000.
  return std::min(current * 2, milliseconds(1000));
}

asio::awaitable<util::Error> Listener::acceptLoop(const Router& router, ContextPicker pick) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  std::chrono::milliseconds delay{0};
  for (;;) {
    // pick() runs before a connection arrives, so a failed accept uses up a turn as well. as_tuple
    // returns the error as a value instead of throwing.
    auto [ec, socket] = co_await acceptor_.async_accept(pick(), kTuple);
    if (ec) {
      // A close() during the retry wait aborts no accept; the next accept then fails with another
      // code, and is_open() catches that case.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
        co_return util::Error("listener closed", ECANCELED);
      }
      const int err = ec.value();
      // The client gave up while queued, so there is nothing to wait for; the delay is left as it
      // is.
      if (err == ECONNABORTED) continue;
      if (isTemporaryAcceptError(err)) {
        delay = nextRetryDelay(delay);
        util::LogLine({"http: Accept error: accept tcp " + shown_ + ": accept: " +
                       util::ErrnoText(err) + "; retrying in " + formatDuration(delay)});
        asio::steady_timer timer(acceptor_.get_executor(), delay);
        co_await timer.async_wait(kTuple);
        continue;
      }
      co_return util::Error("accept tcp " + shown_ + ": accept: " + util::ErrnoText(err), err);
    }
    delay = std::chrono::milliseconds(0);
    // Not awaited, so the loop goes straight on to the next accept.
    serveConnection(std::move(socket), router);
  }
}

}  // namespace http
