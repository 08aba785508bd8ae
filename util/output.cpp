#include "util/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "util/fd.hpp"

namespace util {
namespace {

// A stream and how its lines are written. A regular file opened for appending
// takes pwrite: it appends all the same, and skips the lock on the file's shared
// position that write(2) takes, which every loop thread's console line contended
// for. Decided once per descriptor; anything else takes write(2).
struct Stream {
  int fd;
  bool appendsByPwrite;
};

Stream streamOf(int fd) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  const bool append =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) != 0;
  return {fd, append};
}

// Set at start for descriptors 1 and 2; a line reads its stream's descriptor and
// way of writing together. Process-wide on purpose: the process has one standard
// output and one standard error, and the lock keeps every thread's log lines whole
// whichever server wrote them.
std::atomic<Stream> gConsole{streamOf(1)};
std::atomic<Stream> gLog{streamOf(2)};
std::mutex gLogMutex;

// One write for the whole line in the normal case; a short write (a full pipe
// interrupted by a signal) is finished rather than lost.
void writeAll(Stream s, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = RetryOnEintr([&] {
      return s.appendsByPwrite ? ::pwrite(s.fd, bytes.data(), bytes.size(), 0)
                               : ::write(s.fd, bytes.data(), bytes.size());
    });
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
  writeAll(gConsole.load(std::memory_order_relaxed), line);
}

void LogLine(std::initializer_list<std::string_view> operands) {
  std::string message = JoinOperands(operands);
  // The time is taken when the call is made; formatting happens outside the lock.
  std::string line = FormatLogLine(std::time(nullptr), message);
  std::lock_guard lock(gLogMutex);
  writeAll(gLog.load(std::memory_order_relaxed), line);
}

void SetOutputFds(int consoleFd, int logFd) {
  gConsole.store(streamOf(consoleFd));
  gLog.store(streamOf(logFd));
}

}  // namespace util
