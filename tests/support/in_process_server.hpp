// A fixture that runs the upload server in-process on an ephemeral port, in a
// fresh working directory of its own, with TMPDIR there and the console and log
// lines captured in console.txt and log.txt.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.hpp"
#include "server/server.hpp"
#include "util/output.hpp"

namespace testsupport {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InProcessServerTest : public testing::Test {
 protected:
  // threads: the server's event loops; page: a template to copy in as upload.gtpl.
  explicit InProcessServerTest(unsigned threads = 2, std::filesystem::path page = {})
      : threads_(threads), page_(std::move(page)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    old_ = fs::current_path();
    dir_ =
        fs::temp_directory_path() / ("server-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    if (!page_.empty()) fs::copy_file(page_, dir_ / "upload.gtpl");
    fs::current_path(dir_);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    consoleFd_ = ::open("console.txt", O_CREAT | O_WRONLY | O_APPEND, 0644);
    logFd_ = ::open("log.txt", O_CREAT | O_WRONLY | O_APPEND, 0644);
    util::SetOutputFds(consoleFd_, logFd_);
    server_ = std::make_unique<http::Server>(server::makeRouter());
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    thread_ = std::thread([this] { server_->serve(threads_); });
  }

  void TearDown() override {
    server_->stop();
    thread_.join();
    util::SetOutputFds(1, 2);
    ::close(consoleFd_);
    ::close(logFd_);
    ::unsetenv("TMPDIR");
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  unsigned short port() const { return server_->port(); }

  std::filesystem::path old_, dir_;
  int consoleFd_ = -1, logFd_ = -1;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;

 private:
  unsigned threads_;
  std::filesystem::path page_;
};

}  // namespace testsupport
