#include "util/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "util/fd.hpp"

namespace util {
namespace {

std::atomic<int> gConsoleFd{1};
std::atomic<int> gLogFd{2};
std::mutex gLogMutex;

// One write(2) for the whole line in the normal case; a short write (a full pipe
// interrupted by a signal) is finished rather than lost.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

void appendPadded(std::string& out, long value, int width) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, value);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string JoinOperands(std::initializer_list<std::string_view> operands) {
  std::string out;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) out.push_back(' ');
    out.append(op);
    first = false;
  }
  return out;
}

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needsEscape(c)) {
      out.push_back(ch);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string LogHeader(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string out;
  out.reserve(20);
  appendPadded(out, tm.tm_year + 1900L, 4);
  out.push_back('/');
  appendPadded(out, tm.tm_mon + 1, 2);
  out.push_back('/');
  appendPadded(out, tm.tm_mday, 2);
  out.push_back(' ');
  appendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  appendPadded(out, tm.tm_sec, 2);
  out.push_back(' ');
  return out;
}

std::string FormatLogLine(std::time_t t, std::string_view message) {
  std::string line = LogHeader(t);
  line.append(EscapeControlBytes(message));
  line.push_back('\n');
  return line;
}

void ConsoleLine(std::initializer_list<std::string_view> operands) {
  std::string line = EscapeControlBytes(JoinOperands(operands));
  line.push_back('\n');
  writeAll(gConsoleFd.load(std::memory_order_relaxed), line);
}

void LogLine(std::initializer_list<std::string_view> operands) {
  std::string message = JoinOperands(operands);
  // The time is taken when the call is made; formatting happens outside the lock.
  std::string line = FormatLogLine(std::time(nullptr), message);
  std::lock_guard lock(gLogMutex);
  writeAll(gLogFd.load(std::memory_order_relaxed), line);
}

void SetOutputFds(int consoleFd, int logFd) {
  gConsoleFd.store(consoleFd);
  gLogFd.store(logFd);
}

}  // namespace util
