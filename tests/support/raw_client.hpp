// A blocking TCP client for tests that need the exact bytes on the wire. Its reads
// wait generously by default: a server on a busy machine may be slow to answer,
// and a test that means a shorter wait says so.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/eventually.hpp"
#include "tests/support/reply.hpp"

namespace testsupport {

class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the peer closes or nothing arrives for `idle`.
  std::string readUntilClose(std::chrono::milliseconds idle = kGenerousWait) {
    std::string out;
    while (readSome(out, idle) > 0) {
    }
    return out;
  }

  // Reads until at least `n` bytes have come (waiting up to `idle` for each piece)
  // or the peer closes, then what follows without a pause of `quiet`: the whole of
  // an answer of known length, without waiting for the close of a connection that
  // is kept open.
  std::string readAtLeast(std::size_t n, std::chrono::milliseconds quiet,
                          std::chrono::milliseconds idle = kGenerousWait) {
    std::string out;
    int got = 1;
    while (out.size() < n && (got = readSome(out, idle)) > 0) {
    }
    while (got > 0 && (got = readSome(out, quiet)) > 0) {
    }
    return out;
  }

  // True when the peer has closed the connection (EOF or reset) within `wait`.
  bool closedByPeer(std::chrono::milliseconds wait = kGenerousWait) {
    std::string ignored;
    for (;;) {
      int n = readSome(ignored, wait);
      if (n == 0) return true;
      if (n < 0) return false;  // timed out: still open
    }
  }

  // Reads one response: the head, then a body framed by Content-Length or
  // chunked coding (or nothing for `headOnly`). Returns head and raw body bytes.
  std::string readResponse(bool headOnly = false, std::chrono::milliseconds idle = kGenerousWait) {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (readSome(pending_, idle) <= 0) return take(pending_.size());
    }
    std::size_t headEnd = pending_.find("\r\n\r\n") + 4;
    std::string head = pending_.substr(0, headEnd);
    if (headOnly || head.starts_with("HTTP/1.1 100")) return take(headEnd);
    if (auto cl = fieldValue(head, "Content-Length"); !cl.empty()) {
      std::size_t want = headEnd + std::strtoull(cl.c_str(), nullptr, 10);
      while (pending_.size() < want) {
        if (readSome(pending_, idle) <= 0) break;
      }
      return take(std::min(want, pending_.size()));
    }
    if (fieldValue(head, "Transfer-Encoding") == "chunked") {
      while (pending_.find("\r\n0\r\n\r\n", headEnd - 2) == std::string::npos) {
        if (readSome(pending_, idle) <= 0) return take(pending_.size());
      }
      return take(pending_.find("\r\n0\r\n\r\n", headEnd - 2) + 7);
    }
    // No framing: the body ends when the connection closes.
    while (readSome(pending_, idle) > 0) {
    }
    return take(pending_.size());
  }

  int fd() const { return fd_; }

 private:
  // >0 bytes read, 0 peer closed, -1 timed out.
  int readSome(std::string& out, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }

  std::string take(std::size_t n) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace testsupport
