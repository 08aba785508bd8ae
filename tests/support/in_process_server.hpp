// Fixtures for the upload server in-process. WorkingDirTest gives each test a
// fresh working directory of its own with TMPDIR at its tmp/ (which must be empty
// again at the end), the console and log lines captured in console.txt and
// log.txt, and server services of its own; InProcessServerTest adds the server on
// an ephemeral port there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/reply.hpp"
#include "tests/support/running_server.hpp"
#include "tests/support/scratch_dir.hpp"
#include "util/output.hpp"

namespace testsupport {

class WorkingDirTest : public testing::Test {
 protected:
  // page: a template to copy in as upload.gtpl.
  explicit WorkingDirTest(const std::filesystem::path& page = {}) {
    dir_.enter();
    dir_.useAsTmpdir("tmp");
    dir_.expectEmptyAtEnd("tmp");
    if (!page.empty()) std::filesystem::copy_file(page, dir_ / "upload.gtpl");
    consoleFd_ = ::open("console.txt", O_CREAT | O_WRONLY | O_APPEND, 0644);
    logFd_ = ::open("log.txt", O_CREAT | O_WRONLY | O_APPEND, 0644);
    util::SetOutputFds(consoleFd_, logFd_);
  }
  ~WorkingDirTest() override {
    util::SetOutputFds(1, 2);
    ::close(consoleFd_);
    ::close(logFd_);
  }

  std::string console() const { return readFile(dir_ / "console.txt"); }
  // The log lines' messages, without their date and time headers.
  std::vector<std::string> log() const { return logMessages(readFile(dir_ / "log.txt")); }
  bool tmpEmpty() const { return dir_.entries("tmp").empty(); }
  // The upload handler with this test's services.
  http::Handler uploadHandler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      return server::upload(services_, w, r);
    };
  }

  ScratchDir dir_{"server-test"};
  int consoleFd_ = -1, logFd_ = -1;
  // Made fresh for each test; gone (its file work done) before the directory is.
  server::Services services_;
};

class InProcessServerTest : public WorkingDirTest {
 protected:
  // threads: the server's event loops.
  explicit InProcessServerTest(unsigned threads = 2, const std::filesystem::path& page = {})
      : WorkingDirTest(page), threads_(threads) {}

  void SetUp() override {
    server_.emplace(server::makeRouter(services_), threads_);
    ASSERT_TRUE(server_->listening());
  }
  // The server stops before the directory goes.
  void TearDown() override { server_.reset(); }

  unsigned short port() const { return server_->port(); }

 private:
  unsigned threads_;
  std::optional<RunningServer> server_;
};

}  // namespace testsupport
