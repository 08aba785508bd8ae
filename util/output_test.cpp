/*
 * Checks the wording of console and log lines through the pure formatting functions, then the
 * bytes that reach real descriptors. Header tests fix the time zone with ScopedTz, since LogHeader
 * formats local time. The stream tests redirect the process-wide outputs to pipes or a temporary
 * file, and point them back at 1 and 2 before closing those descriptors and reading the result.
 */
#include "util/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace util {
namespace {

// Sets TZ for its own lifetime, then restores the old value, telling unset from empty because an
// empty TZ means UTC. tzset() follows each change, as localtime_r need not look at TZ by itself.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer.
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(LogHeader, FollowsTz) {
  const std::time_t t = 1798184220;  // 2026-12-25 07:37:00 UTC
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2026/12/25 07:37:00 "},
      {"Asia/Kolkata", "2026/12/25 13:07:00 "},
      {"", "2026/12/25 07:37:00 "},  // empty means UTC
      {"America/New_York", "2026/12/25 02:37:00 "},
  };
  // The zones shift the same instant: 07:37 plus 5:30 is 13:07 in Kolkata, and minus 5 hours is
  // 02:37 in New York.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(LogHeader(t), c.want);
  }
}

TEST(LogHeader, PadsEveryField) {
  ScopedTz tz("UTC");
  EXPECT_EQ(LogHeader(946782245), "2000/01/02 03:04:05 ");
}

TEST(FormatLogLine, NewlineRules) {
  ScopedTz tz("UTC");
  const std::time_t t = 946782245;
  EXPECT_EQ(FormatLogLine(t, "msg"), "2000/01/02 03:04:05 msg\n");
  EXPECT_EQ(FormatLogLine(t, ""), "2000/01/02 03:04:05 \n");
  // A newline inside a message is written as an escape: one entry, one line.
  EXPECT_EQ(FormatLogLine(t, "x\n"), "2000/01/02 03:04:05 x\\n\n");
  EXPECT_EQ(FormatLogLine(t, "a\nb"), "2000/01/02 03:04:05 a\\nb\n");
}

TEST(EscapeControlBytes, EveryControlByteButTab) {
  using namespace std::string_literals;
  // The s suffix keeps the row that begins with a NUL whole. Bytes from 0x80 up must pass
  // unchanged, which depends on testing them as unsigned: as negative chars they would count as
  // below 0x20.
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text, tab\there", "plain text, tab\there"},
      {"a\nb\rc", "a\\nb\\rc"},
      {"\0\x01\x1b[31m\x1f\x7f"s, "\\x00\\x01\\x1b[31m\\x1f\\x7f"},
      {"back\\slash \x80\xff \xc3\xa9", "back\\slash \x80\xff \xc3\xa9"},
      {"x\n2026/12/21 13:00:00 forged", "x\\n2026/12/21 13:00:00 forged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeControlBytes(c.in), c.want);
  }
}

TEST(JoinOperands, SingleSpaceBetweenEveryTwo) {
  EXPECT_EQ(JoinOperands({"relative path is", ""}), "relative path is ");
  // An empty operand still gets its separators, hence the two spaces.
  EXPECT_EQ(JoinOperands({"console", "", "x"}), "console  x");
  EXPECT_EQ(JoinOperands({"method:", "POST"}), "method: POST");
  EXPECT_EQ(JoinOperands({}), "");
}

// On a pipe, end of file comes only once every write end is closed, so callers close theirs first.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Lines, GoToTheirStreams) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  SetOutputFds(out[1], err[1]);
  ConsoleLine({"method:", "GET"});
  ConsoleLine({"open", "a\rb\n"});
  LogLine({"file name is", ""});
  SetOutputFds(1, 2);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(readAll(out[0]), "method: GET\nopen a\\rb\\n\n");
  std::string log = readAll(err[0]);
  // The header's time varies, so only its 20 bytes are counted; the message is 13 bytes plus the
  // newline.
  ASSERT_EQ(log.size(), 20u + 14u);
  EXPECT_EQ(log.substr(20), "file name is \n");
  ::close(out[0]);
  ::close(err[0]);
}

// Lines to a regular file keep the order of everything else written to it: in
// append mode after other writers' bytes (they take pwrite there, which must still
// append), otherwise at the descriptor's own position.
TEST(Lines, RegularFilesAppendOrContinueAtTheirPosition) {
  struct Case {
    int flags;
    const char* want;
  } cases[] = {
      {O_WRONLY | O_APPEND, "method: GET\nother\nmethod: POST\n"},
      {O_WRONLY, "method: GET\nmethod: POST\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    char path[] = "/tmp/output_test.XXXXXX";
    const int made = ::mkstemp(path);
    ASSERT_GE(made, 0);
    ::close(made);
    // Opened again because mkstemp's own descriptor lacks the flags under test; SetOutputFds reads
    // them to choose between pwrite and write.
    const int fd = ::open(path, c.flags);
    const int other = ::open(path, O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    SetOutputFds(fd, 2);
    ConsoleLine({"method:", "GET"});
    // Another writer, in append mode only: at a shared start it would overwrite.
    if (c.flags & O_APPEND) {
      ASSERT_EQ(::write(other, "other\n", 6), 6);
    }
    // In append mode this line lands after "other", although pwrite is given offset 0; otherwise
    // write continues at byte 12, just after the first line.
    ConsoleLine({"method:", "POST"});
    SetOutputFds(1, 2);
    ::close(fd);
    ::close(other);
    const int in = ::open(path, O_RDONLY);
    EXPECT_EQ(readAll(in), c.want);
    ::close(in);
    ::unlink(path);
  }
}

}  // namespace
}  // namespace util
