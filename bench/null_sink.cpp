// The client's own ceiling: an HTTP endpoint that reads each request's body of
// known length in 1 MiB reads, drops it and answers 200, for COUNT requests on
// one connection after another. What a client reaches against it is the fastest
// it can send.
//
//   null_sink PORT COUNT      (listens on 127.0.0.1:PORT; prints "listening")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "null_sink: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One request: its head, then its body dropped. False when the peer went away.
bool serveOne(int conn, std::vector<char>& buf) {
  std::string head;
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(conn, buf.data(), 4096, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf.data(), static_cast<std::size_t>(n));
  }
  std::string lower = head.substr(0, end);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  long long remaining = 0;
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    remaining = std::atoll(lower.c_str() + at + 17);
  }
  if (lower.find("\r\nexpect: 100-continue") != std::string::npos &&
      !sendAll(conn, "HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  remaining -= static_cast<long long>(head.size() - end - 4);
  while (remaining > 0) {
    ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    remaining -= n;
  }
  return sendAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: null_sink PORT COUNT\n");
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listener, 16) != 0) die("listen");
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<char> buf(1 << 20);
  for (int i = 0, count = std::atoi(argv[2]); i < count; ++i) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) die("accept");
    serveOne(conn, buf);
    ::close(conn);
  }
  ::close(listener);
  return 0;
}
