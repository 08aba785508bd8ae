/*
 * Starts a program with fork and exec, then follows it through a TCP port, waitpid and /proc. What
 * is known of its end comes from reap(), which stores the wait status once and sets exited_, so
 * the waiting, asking and stopping methods can be called in any order.
 */
#include "tests/support/binary_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/reply.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

BinaryProcess::BinaryProcess(fs::path program, fs::path dir, Options options)
    : dir_(std::move(dir)) {
  int closedPipe[2] = {-1, -1};
  // With the read end closed before the fork, neither process holds a reader, so the child's
  // writes there raise SIGPIPE or fail with EPIPE.
  if (options.stdoutClosed && ::pipe(closedPipe) == 0) ::close(closedPipe[0]);
  // Everything the child needs is made before the fork.
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(program.string());
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> cargv;
  // These point into argv's strings, so argv must not change from here until the exec.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Must come before the opens, whose relative names then land in dir_.
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    const int out = options.stdoutClosed ? closedPipe[1]
                                         : ::open("stdout.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    const int err = ::open("stderr.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  if (closedPipe[1] >= 0) ::close(closedPipe[1]);
}

bool BinaryProcess::reap(int options) {
  // With WNOHANG a running child makes waitpid return 0, which leaves exited_ false. Once it is
  // true the pid is not waited for again, as the system may have reused it.
  if (!exited_ && pid_ > 0 && ::waitpid(pid_, &status_, options) == pid_) exited_ = true;
  return exited_;
}

bool BinaryProcess::waitListening(unsigned short port) {
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    if (RawClient probe(port); probe.connected()) {
      // Gone from the server again before this returns, so that it doesn't count
      // among the descriptors a test sees it hold.
      probe.shutdownWrite();
      probe.closedByPeer(10s);
      return true;
    }
    if (reap(WNOHANG)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int BinaryProcess::exitStatus(std::chrono::milliseconds wait) {
  for (auto until = std::chrono::steady_clock::now() + wait;
       !reap(WNOHANG) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  // An exit(3) gives 3; a death by SIGKILL fails WIFEXITED and gives -1.
  return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool BinaryProcess::running() { return !reap(WNOHANG); }

void BinaryProcess::stop() {
  // A pid of -1 would make kill() signal every process it may, and a reaped pid may by now belong
  // to another process.
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  reap(0);
}

std::size_t BinaryProcess::openDescriptors() const {
  const fs::path fds = "/proc/" + std::to_string(pid_) + "/fd";
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(fds), fs::directory_iterator{}));
}

std::size_t BinaryProcess::settledDescriptors() const {
  std::size_t fewest = SIZE_MAX;
  for (int i = 0; i < 15; ++i) {
    // Fifteen samples over about 300 ms: readings of 8, 8 and 7 give 7.
    fewest = std::min(fewest, openDescriptors());
    std::this_thread::sleep_for(20ms);
  }
  return fewest;
}

std::string BinaryProcess::out() const { return readFile(dir_ / "stdout.txt"); }
std::string BinaryProcess::err() const { return readFile(dir_ / "stderr.txt"); }
std::vector<std::string> BinaryProcess::logMessages() const {
  // Qualified because the plain name would find this member, which takes no argument.
  return testsupport::logMessages(err());
}

BinaryTest::BinaryTest(fs::path program, const fs::path& page, std::string_view prefix)
    : dir_(prefix), program_(std::move(program)) {
  fs::copy_file(page, dir_ / "upload.gtpl");
}

// Runs before the suite's first test, so children forked later inherit the network namespace.
void BinaryTest::SetUpTestSuite() { enterPrivateNetworkOnce(); }

}  // namespace testsupport
