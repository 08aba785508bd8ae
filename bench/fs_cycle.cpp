// The file system's own rate of create-write-rename cycles: the floor under any
// server that stores each upload whole with one rename. Several processes loop,
// each bounded by a count and a deadline, and the total rate is printed.
//
//   fs_cycle DIR PROCESSES SECONDS BYTES one|new
//
// "one" renames every file onto DIR/one/target; "new" gives each its own name.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long kMaxCyclesPerProcess = 2'000'000;

// Runs cycles until the deadline; returns how many completed, or -1 on failure.
long runCycles(const std::string& dir, int worker, double seconds, const std::string& bytes,
               bool newNames) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::string hiddenPrefix = dir + "/.cycle-" + std::to_string(worker) + "-";
  long done = 0;
  while (done < kMaxCyclesPerProcess && std::chrono::steady_clock::now() < deadline) {
    const std::string hidden = hiddenPrefix + std::to_string(done);
    int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
    ::close(fd);
    const std::string target = newNames
                                   ? dir + "/" + std::to_string(worker) + "-" + std::to_string(done)
                                   : dir + "/target";
    if (::rename(hidden.c_str(), target.c_str()) != 0) return -1;
    ++done;
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: fs_cycle DIR PROCESSES SECONDS BYTES one|new\n");
    return 2;
  }
  const std::string root = argv[1];
  const int processes = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::string bytes(static_cast<std::size_t>(std::atol(argv[4])), 'x');
  const bool newNames = std::string(argv[5]) == "new";
  const std::string dir = root + (newNames ? "/new" : "/one");
  ::mkdir(root.c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);

  std::vector<int> reads;
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < processes; ++w) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      long n = runCycles(dir, w, seconds, bytes, newNames);
      ssize_t ignored = ::write(fds[1], &n, sizeof n);
      (void)ignored;
      ::_exit(n < 0 ? 1 : 0);
    }
    ::close(fds[1]);
    reads.push_back(fds[0]);
  }
  long total = 0;
  bool failed = false;
  for (int fd : reads) {
    long n = -1;
    if (::read(fd, &n, sizeof n) != sizeof n || n < 0) failed = true;
    total += n > 0 ? n : 0;
  }
  while (::wait(nullptr) > 0) {
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "fs_cycle: a worker failed\n");
    return 1;
  }
  std::printf("%ld cycles in %.3f s: %.0f cycles/s\n", total, elapsed, total / elapsed);
  return 0;
}
