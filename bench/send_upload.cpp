// A client that is not the bottleneck of a large upload: it writes the request
// head (and, for a form, the multipart head), hands the file to the kernel with
// sendfile(), writes the closing boundary and waits for the whole response.
// Prints the seconds from connect to the last byte of the response, and the status.
//
//   send_upload PORT form FILE RELATIVE_PATH FILENAME    POST /upload, multipart
//   send_upload PORT put FILE TARGET                     PUT TARGET, raw bytes
//
// The peer is 127.0.0.1:PORT. Exits 1 on any failure of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kBoundary = "----BenchSendfileBoundary7Hq2xZ";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "send_upload: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void sendAll(int fd, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sendFile(int sock, int file, off_t size) {
  off_t offset = 0;
  while (offset < size) {
    ssize_t n = ::sendfile(sock, file, &offset, static_cast<std::size_t>(size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("sendfile");
  }
}

std::string field(std::string_view name, std::string_view value) {
  std::string s = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
                  std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
  return s;
}

// Reads the response head and as much body as its Content-Length announces
// (or up to the peer's close); returns the status code.
int readResponse(int sock) {
  std::string got;
  char buf[16384];
  std::size_t headEnd = std::string::npos;
  long long length = -1;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = got.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // Field names compared without regard to case.
        std::string lower = got.substr(0, headEnd);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos) length = std::atoll(lower.c_str() + at + 17);
      }
    }
    if (headEnd != std::string::npos && length >= 0 &&
        got.size() >= headEnd + 4 + static_cast<std::size_t>(length))
      break;
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("recv");
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.size() < 12 || got.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(got.c_str() + 9);
}

}  // namespace

int main(int argc, char** argv) {
  const bool form = argc == 6 && std::string_view(argv[2]) == "form";
  const bool put = argc == 5 && std::string_view(argv[2]) == "put";
  if (!form && !put) {
    std::fprintf(stderr,
                 "usage: send_upload PORT form FILE RELATIVE_PATH FILENAME\n"
                 "       send_upload PORT put FILE TARGET\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  int file = ::open(argv[3], O_RDONLY | O_CLOEXEC);
  if (file < 0) die("open");
  struct stat st {};
  if (::fstat(file, &st) != 0) die("fstat");

  std::string head, tail;
  if (form) {
    std::string preamble = field("relativePath", argv[4]) + field("filename", argv[5]) + "--" +
                           std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"uploadfile\"; "
                           "filename=\"" +
                           std::string(argv[5]) +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
    const long long length = static_cast<long long>(preamble.size() + tail.size()) + st.st_size;
    head =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
        "boundary=" +
        std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
        preamble;
  } else {
    head = "PUT " + std::string(argv[4]) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: " +
           std::to_string(st.st_size) + "\r\n\r\n";
  }

  const auto start = std::chrono::steady_clock::now();
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  // The head goes out with the first bytes of the file, not in a packet of its own.
  sendAll(sock, head, MSG_MORE);
  sendFile(sock, file, st.st_size);
  if (!tail.empty()) sendAll(sock, tail, 0);
  const int status = readResponse(sock);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(sock);
  ::close(file);
  std::printf("%.4f %d\n", seconds, status);
  return 0;
}
