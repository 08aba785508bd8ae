// Slow file work must not stall other connections: with one event loop, while one
// client's large part is spooled to disk or copied across file systems, or while
// the page template is a FIFO nobody writes, other clients' requests are answered
// quickly.
// The worst latency seen is printed as a figure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/in_process_server.hpp"
#include "tests/support/multipart.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/scratch_dir.hpp"

namespace hardening {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawClient;

// Far above the 50 ms asked for, far below what a stalled loop shows (seconds).
constexpr auto kGenerousBound = 300ms;

// The worst latency allowed while file work lasting `took` goes on. A loop stalled
// by the work keeps a probe waiting for much of it; a busy machine may hold a
// single probe past the fixed bound, but it stretches the work as well, so the
// bound grows with the work: a tenth of it, never less than kGenerousBound.
Clock::duration boundDuring(Clock::duration took) {
  return std::max<Clock::duration>(kGenerousBound, took / 10);
}

class StallTest : public testsupport::InProcessServerTest {
 protected:
  StallTest() : InProcessServerTest(1) {}  // one event loop: any stall on it shows

  // A request another client sends meanwhile: an upload that finds no file part,
  // so it reads no template and makes nothing.
  std::chrono::microseconds probe() {
    const auto start = Clock::now();
    RawClient c(port());
    c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    const std::string reply = c.readResponse(false, 3000ms);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 100);
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  }

  // Probes until `done`, at least `atLeast` times, for at most 60 s; returns every
  // latency.
  std::vector<std::chrono::microseconds> probeUntil(const std::atomic<bool>& done, int atLeast) {
    std::vector<std::chrono::microseconds> seen;
    const auto until = Clock::now() + 60s;
    while ((!done || static_cast<int>(seen.size()) < atLeast) && Clock::now() < until) {
      seen.push_back(probe());
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }

  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr std::size_t kPieces = 1536;  // 1.5 GiB, spooled
  static constexpr std::size_t kUploadBytes = kPiece * kPieces;

  struct Upload {
    std::string reply;
    std::vector<std::chrono::microseconds> seen;  // other clients' latencies
    Clock::duration took;                         // from the first probe to the reply
  };

  // Uploads a kUploadBytes file part named "big" while other clients are probed:
  // from the head on (the spool is written meanwhile), or once the whole body is
  // sent (only the store is left).
  Upload uploadWhileProbing(bool probeWhileSending) {
    const std::string head =
        "--B\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nbig\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"b\"\r\n\r\n";
    const std::string tail = "\r\n--B--\r\n";
    const std::string piece(kPiece, 'p');

    std::atomic<bool> started{false}, sent{false}, done{false};
    Upload up;
    std::thread uploader([&] {
      RawClient c(port());
      c.send(testsupport::postHead(head.size() + kUploadBytes + tail.size()) + head);
      started = true;
      for (std::size_t i = 0; i < kPieces; ++i) c.send(piece);
      c.send(tail);
      sent = true;
      up.reply = c.readResponse(false, 120000ms);
      done = true;
    });
    const std::atomic<bool>& from = probeWhileSending ? started : sent;
    while (!from) std::this_thread::sleep_for(1ms);
    const auto start = Clock::now();
    up.seen = probeUntil(done, 1);
    up.took = Clock::now() - start;
    uploader.join();
    return up;
  }

  static void report(const char* what, const std::vector<std::chrono::microseconds>& seen) {
    auto sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    std::printf("figure %s: %zu requests, median %.1f ms, worst %.1f ms\n", what, sorted.size(),
                sorted[sorted.size() / 2].count() / 1000.0, sorted.back().count() / 1000.0);
  }
};

bool sameFileSystem(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

TEST_F(StallTest, CopyAcrossFileSystemsLeavesOtherClientsServed) {
  // The spool on tmpfs, the tree on the test's own (disk) directory.
  if (!fs::is_directory("/dev/shm") || sameFileSystem("/dev/shm", dir_.path())) {
    GTEST_SKIP() << "needs /dev/shm on a file system apart from " << dir_.path();
  }
  testsupport::ScratchDir shm("stall", "/dev/shm");
  shm.useAsTmpdir();

  const Upload up = uploadWhileProbing(/*probeWhileSending=*/false);

  EXPECT_TRUE(up.reply.starts_with("HTTP/1.1 200 OK\r\n")) << up.reply.substr(0, 200);
  EXPECT_EQ(fs::file_size("test/big"), kUploadBytes);
  // The spool goes once the reply is out.
  testsupport::eventually([&] { return shm.entries().empty(); });
  EXPECT_EQ(shm.entries(), std::vector<std::string>{});
  std::printf("figure cross-file-system copy of 1.5 GiB: %.0f ms\n",
              std::chrono::duration<double, std::milli>(up.took).count());
  report("other clients during the copy", up.seen);
  // The copy must have lasted long enough for the probes to mean something.
  EXPECT_GE(up.seen.size(), 3u);
  EXPECT_LT(*std::max_element(up.seen.begin(), up.seen.end()), boundDuring(up.took));
}

TEST_F(StallTest, SpoolWrittenToDiskLeavesOtherClientsServed) {
  // TMPDIR stays in the test's own directory, on disk like the tree: the part is
  // spooled there as it arrives, and stored by a rename.
  const Upload up = uploadWhileProbing(/*probeWhileSending=*/true);
  EXPECT_TRUE(up.reply.starts_with("HTTP/1.1 200 OK\r\n")) << up.reply.substr(0, 200);
  EXPECT_EQ(fs::file_size("test/big"), kUploadBytes);
  testsupport::eventually([this] { return tmpEmpty(); });
  std::printf("figure 1.5 GiB upload spooled to disk: %.0f ms\n",
              std::chrono::duration<double, std::milli>(up.took).count());
  report("other clients while the spool is written", up.seen);
  EXPECT_GE(up.seen.size(), 3u);
  EXPECT_LT(*std::max_element(up.seen.begin(), up.seen.end()), boundDuring(up.took));
}

TEST_F(StallTest, TemplateThatIsAFifoFreezesNothing) {
  ASSERT_EQ(::mkfifo("upload.gtpl", 0644), 0);
  std::atomic<bool> done{false};
  std::string page;
  std::thread getter([&] {
    RawClient c(port());
    c.send("GET /upload HTTP/1.1\r\nHost: t\r\n\r\n");
    page = c.readResponse(false, 3000ms);
    done = true;
  });
  auto seen = probeUntil(done, 5);  // a few seconds at most even if the loop is stuck
  // Whatever happened, nobody is left waiting on the FIFO.
  if (!done) {
    testsupport::writeFile("upload.gtpl", "late");
  }
  getter.join();
  report("other clients while the template is a FIFO", seen);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << page.substr(0, 100);
  const std::string log = testsupport::readFile(dir_ / "log.txt");
  EXPECT_NE(log.find(" open upload.gtpl: not a regular file\n"), std::string::npos) << log;
  EXPECT_LT(*std::max_element(seen.begin(), seen.end()), kGenerousBound);
}

}  // namespace
}  // namespace hardening
