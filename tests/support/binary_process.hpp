// The real server binary as a child process: started in a directory of the
// test's, its standard output and error in stdout.txt and stderr.txt there,
// killed and reaped when the object goes. BinaryTest is the fixture for tests of
// it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/scratch_dir.hpp"

namespace testsupport {

// The port the binary listens on.
inline constexpr unsigned short kFixedPort = 8181;

class BinaryProcess {
 public:
  struct Options {
    std::vector<std::string> args = {};
    // Environment variables set for the child on top of the test's own.
    std::vector<std::pair<std::string, std::string>> env = {};
    // A command the program runs under (such as one that drops privileges).
    std::vector<std::string> wrapper = {};
    // Standard output is the write end of a pipe whose reader is gone.
    bool stdoutClosed = false;
  };

  BinaryProcess(std::filesystem::path program, std::filesystem::path dir, Options options);
  BinaryProcess(std::filesystem::path program, std::filesystem::path dir)
      : BinaryProcess(std::move(program), std::move(dir), Options{}) {}
  ~BinaryProcess() { stop(); }
  BinaryProcess(const BinaryProcess&) = delete;
  BinaryProcess& operator=(const BinaryProcess&) = delete;

  // True once a connection to `port` succeeds (and the server has closed it again);
  // false when the process exits first or nothing listens within a minute.
  bool waitListening(unsigned short port = kFixedPort);
  // The exit status, waiting up to `wait`; -1 when it is still running or died by
  // a signal.
  int exitStatus(std::chrono::milliseconds wait = kGenerousWait);
  // True while the process has not exited.
  bool running();
  // Kills and reaps the process (nothing when it has exited).
  void stop();

  pid_t pid() const { return pid_; }
  // The descriptors the process holds now.
  std::size_t openDescriptors() const;
  // The fewest it holds over a moment: what is left once a connection it may still
  // hold for a while is gone.
  std::size_t settledDescriptors() const;

  std::string out() const;
  std::string err() const;
  // The messages of the log lines on standard error, each checked for its header.
  std::vector<std::string> logMessages() const;

 private:
  bool reap(int options);

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Each test in a fresh directory holding the page (as upload.gtpl), the test
// process in a private network where it may, so the fixed port is its own.
class BinaryTest : public testing::Test {
 protected:
  BinaryTest(std::filesystem::path program, const std::filesystem::path& page,
             std::string_view prefix);
  static void SetUpTestSuite();

  // The binary, started in the test's directory.
  BinaryProcess start(BinaryProcess::Options options = {}) const {
    return BinaryProcess(program_, dir_.path(), std::move(options));
  }

  ScratchDir dir_;

 private:
  std::filesystem::path program_;
};

}  // namespace testsupport
