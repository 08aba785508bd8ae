// The real binary on port 8181, started in a fresh working directory with its
// standard output and error captured.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/binary_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/multipart.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/reply.hpp"
#include "tests/support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::bodyOf;
using testsupport::fieldValue;
using testsupport::kFixedPort;
using testsupport::RawClient;
using testsupport::readFile;
using testsupport::uploadBody;

class BinaryTest : public testsupport::BinaryTest {
 protected:
  BinaryTest() : testsupport::BinaryTest(UPLOADSERVER_PATH, SHIPPED_PAGE_PATH, "e2e") {}

  std::string get(const std::string& raw) {
    RawClient c(kFixedPort);
    c.send(raw);
    return c.readResponse();
  }

  // POSTs a multipart body with boundary B to `target` on a new connection.
  std::string postMultipart(const std::string& target, const std::string& body) {
    return get(testsupport::postRequest(body, target));
  }
};

TEST_F(BinaryTest, ServesAndTracesEveryMethod) {
  auto server = start();
  ASSERT_TRUE(server.waitListening());
  EXPECT_EQ(server.logMessages(), std::vector<std::string>{"Server has been set up at :8181"});

  std::string page = get("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(fieldValue(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(bodyOf(page).find("name=\"uploadfile\""), std::string::npos);

  get("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  get("get /upload HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient head(kFixedPort);
  head.send("HEAD /upload HTTP/1.1\r\nHost: x\r\n\r\n");
  head.readResponse(true);

  EXPECT_EQ(testsupport::maskDate(get("GET /other HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
            "404 page not found\n");
  EXPECT_EQ(fieldValue(get("GET //upload HTTP/1.1\r\nHost: x\r\n\r\n"), "Location"), "/upload");

  // The console shows each request as it is served: a file read now is complete.
  EXPECT_EQ(server.out(),
            "method: GET\n"
            "method: POST\nrequest Content-Type isn't multipart/form-data\n"
            "method: get\nrequest Content-Type isn't multipart/form-data\n"
            "method: HEAD\nrequest Content-Type isn't multipart/form-data\n");
}

TEST_F(BinaryTest, UploadLandsUnderTheStorageRoot) {
  auto server = start();
  ASSERT_TRUE(server.waitListening());
  std::string reply = postMultipart("/upload", uploadBody("docs", "a.txt", "file bytes"));
  EXPECT_EQ(testsupport::maskDate(reply),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 102\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            "map[Content-Disposition:[form-data; name=\"uploadfile\"; filename=\"orig.txt\"] "
            "Content-Type:[text/plain]]");
  EXPECT_EQ(readFile(dir_ / "test/docs/a.txt"), "file bytes");
  EXPECT_EQ(
      server.logMessages(),
      (std::vector<std::string>{"Server has been set up at :8181", "relative path is docs",
                                "file name is a.txt", "Target file path = ./test/docs/a.txt"}));
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(BinaryTest, CurlFormUpload) {
  auto server = start();
  ASSERT_TRUE(server.waitListening());
  std::string bytes;
  for (unsigned i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919u) >> 3));
  testsupport::writeFile(dir_ / "src.bin", bytes);
  std::string reply = run("curl -sS -F relativePath=c/d -F filename=f.bin -F uploadfile=@" +
                          (dir_ / "src.bin").string() + " http://127.0.0.1:8181/upload");
  EXPECT_EQ(reply,
            "map[Content-Disposition:[form-data; name=\"uploadfile\"; filename=\"src.bin\"] "
            "Content-Type:[application/octet-stream]]");
  std::string stored = readFile(dir_ / "test/c/d/f.bin");
  EXPECT_EQ(stored.size(), bytes.size());
  EXPECT_TRUE(stored == bytes) << "stored bytes differ";
}

TEST_F(BinaryTest, UnwritableStorageIsReportedAndServingGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  if (::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv missing";
  // The server runs as nobody in a directory it may read but not write.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_ / "upload.gtpl", fs::perms::owner_all | fs::perms::others_read);
  auto server =
      start({.wrapper = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}});
  ASSERT_TRUE(server.waitListening());
  std::string reply = postMultipart(
      "/upload?relativePath=d&filename=f",
      testsupport::multipart({testsupport::file("x", {.filename = "o", .contentType = ""})}));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
  EXPECT_TRUE(get("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  server.stop();
  const std::string log = server.err();
  EXPECT_NE(log.find(" mkdir ./test: permission denied\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir_ / "test"));
}

// One upload whose outcome shows in the reply's status line.
struct StatusCase {
  std::string name;
  std::string target;  // request target, query included
  std::string body;    // multipart with boundary B
  std::string statusLine;
  std::string trace;   // a console line or log message the outcome must leave ("" for none)
  bool echoed = true;  // the body is the echo; else it is empty
};

class StatusTest : public BinaryTest {
 protected:
  // Runs each case on its own connection against one server; a case that reaches
  // the echo must have the echo as its body whatever the status.
  void runStatusTable(const std::vector<StatusCase>& cases) {
    auto server = start();
    ASSERT_TRUE(server.waitListening());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string reply = postMultipart(c.target, c.body);
      EXPECT_EQ(reply.substr(0, reply.find("\r\n") + 2), c.statusLine + "\r\n");
      EXPECT_EQ(bodyOf(reply), c.echoed ? testsupport::kEcho : "");
      if (!c.trace.empty()) {
        // Replies go out after the handler's lines are written.
        const auto log = server.logMessages();
        const bool inLog = std::find(log.begin(), log.end(), c.trace) != log.end();
        EXPECT_TRUE(inLog || server.out().find("\n" + c.trace + "\n") != std::string::npos)
            << server.out();
      }
    }
    EXPECT_TRUE(server.running());
  }
};

TEST_F(StatusTest, EachOutcomeHasItsStatus) {
  fs::create_directories(dir_ / "test/docs");
  testsupport::writeFile(dir_ / "test/file", "x");
  fs::create_symlink(dir_ / "nowhere", dir_ / "test/dangling");
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string conflict = "HTTP/1.1 409 Conflict";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  // 100,000 steps overflowed the stack of a recursive mkdir; 2,250 made 2,044
  // directories before the system said "file name too long".
  std::string deepest;
  for (int i = 0; i < 200000; ++i) deepest += "a/";
  const std::string deep = deepest.substr(0, 80000), wide = deepest.substr(0, 4500);
  const std::string tooLong =
      "mkdir " + ("./test/" + deep).substr(0, 4096) + ": file name too long";
  runStatusTable({
      {"a deep relativePath in the query", "/upload?relativePath=" + deepest,
       uploadBody("", "f", "bytes"), bad, tooLong},
      {"a deep relativePath in the form", "/upload", uploadBody(deep, "f", "bytes"), bad, tooLong},
      {"a 4.5 KB relativePath", "/upload", uploadBody(wide, "f", "bytes"), bad,
       "mkdir " + ("./test/" + wide).substr(0, 4096) + ": file name too long"},
      {"stored", "/upload", uploadBody("docs", "a.txt", "bytes"), ok,
       "Target file path = ./test/docs/a.txt"},
      {"no file part", "/upload",
       "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--B--\r\n", ok,
       "http: no such file", false},
      {"body cut inside the part", "/upload",
       uploadBody("docs", "cut", std::string(100, 'c')).substr(0, 250), ok, "unexpected EOF",
       false},
      {"outside the root", "/upload", uploadBody("../x", "y", "bytes"), "HTTP/1.1 403 Forbidden",
       "upload refused: relativePath and filename must stay inside the storage root"},
      {"missing directory in filename", "/upload", uploadBody("docs", "nodir/x", "bytes"), conflict,
       "open ./test/docs/nodir/x: no such file or directory"},
      {"file in the way of the directory", "/upload", uploadBody("file/sub", "a", "bytes"),
       conflict, "mkdir ./test/file: not a directory"},
      {"target names a directory", "/upload", uploadBody("docs", "", "bytes"), conflict,
       "open ./test/docs/: is a directory"},
      {"dangling symlink in the way", "/upload", uploadBody("dangling", "a", "bytes"), conflict,
       "mkdir ./test/dangling: file exists"},
      {"name too long", "/upload", uploadBody("docs", std::string(300, 'n'), "bytes"), bad,
       "open ./test/docs/" + std::string(300, 'n') + ": file name too long"},
      {"NUL in the name", "/upload", uploadBody("docs", "a\0b"s, "bytes"), bad,
       "open ./test/docs/a\\x00b: invalid argument"},
  });
  EXPECT_EQ(readFile(dir_ / "test/docs/a.txt"), "bytes");
  EXPECT_FALSE(fs::exists(dir_ / "test/a")) << "directories made for a path too long";
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "test/docs/cut"));
}

// Mounts a tmpfs at `where` in this process's own mount namespace (the server it
// starts shares it); false when that is not allowed here.
bool mountTmpfs(const fs::path& where, const std::string& options) {
  static const bool privateMounts =
      ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  fs::create_directories(where);
  return privateMounts && ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST_F(StatusTest, FullAndReadOnlyFileSystems) {
  const fs::path full = dir_ / "test/full", noInodes = dir_ / "test/noinodes",
                 readOnly = dir_ / "test/ro";
  if (!mountTmpfs(full, "size=64k") || !mountTmpfs(noInodes, "nr_inodes=2") ||
      !mountTmpfs(readOnly, "size=64k")) {
    GTEST_SKIP() << "needs root to mount file systems of its own";
  }
  ASSERT_EQ(::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  testsupport::writeFile(full / "keep", "old");
  // Fills the inode table: the root's own inode and this one.
  fs::create_directory(noInodes / "d");
  const std::string big(1 << 20, 'b');  // in memory, past what the full disk holds
  runStatusTable({
      {"copy runs out of space part-way", "/upload", uploadBody("full", "keep", big),
       "HTTP/1.1 507 Insufficient Storage", "write ./test/full/keep: no space left on device"},
      {"no inode for the directory", "/upload", uploadBody("noinodes/new", "a", "x"),
       "HTTP/1.1 507 Insufficient Storage", "mkdir ./test/noinodes/new: no space left on device"},
      {"read-only file system", "/upload", uploadBody("ro/sub", "a", "x"),
       "HTTP/1.1 500 Internal Server Error", "mkdir ./test/ro/sub: read-only file system"},
  });
  EXPECT_EQ(readFile(full / "keep"), "old");
  for (const auto& m : {full, noInodes, readOnly}) ::umount2(m.c_str(), MNT_DETACH);
}

TEST_F(StatusTest, NoDescriptorLeftIsUnavailable) {
#ifdef UPLOAD_VPTR_CHECK_NEEDS_DESCRIPTORS
  GTEST_SKIP() << "the sanitizer build's type checks need descriptors of their own; "
                  "the optimised build runs this";
#endif
  auto server = start();
  ASSERT_TRUE(server.waitListening());
  // The server gets just the descriptor of the connection it accepts next.
  const std::size_t open = server.settledDescriptors();
  rlimit lim{open + 1, open + 1};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  std::string reply = postMultipart("/upload", uploadBody("", "a", "x"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_EQ(bodyOf(reply), testsupport::kEcho);
  // The limit caps descriptor numbers, not their count, so a free number below the
  // highest lets the walk through the tree succeed and the open fail (a console
  // line) and none lets the walk fail (a log line).
  const std::string trace = server.out() + server.err();
  EXPECT_NE(trace.find(": too many open files\n"), std::string::npos) << trace;
  EXPECT_FALSE(fs::exists(dir_ / "test/a"));
}

TEST_F(StatusTest, StatusOfALongEchoKeepsItsFraming) {
  // An echo past the write buffer is flushed while the handler runs; the status is
  // still the outcome's.
  const std::string longName(3000, 'L');
  auto server = start();
  ASSERT_TRUE(server.waitListening());
  std::string reply =
      postMultipart("/upload", uploadBody("..", "x", "bytes", {.filename = longName}));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply.substr(0, 200);
  EXPECT_EQ(fieldValue(reply, "Transfer-Encoding"), "chunked");
  EXPECT_NE(bodyOf(reply).find(longName), std::string::npos);
}

TEST_F(BinaryTest, HelpVersionAndStrayArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart, errStart;
  } cases[] = {
      {{"--help"}, 0, "Usage: uploadserver [--help | --version]\n", ""},
      {{"--version"}, 0, "uploadserver 1.0.0\n", ""},
      {{"-h"}, 2, "", "uploadserver: unknown argument: -h\nUsage: uploadserver "},
      {{"8181"}, 2, "", "uploadserver: unknown argument: 8181\nUsage: uploadserver "},
      {{"--help", "--version"}, 2, "", "uploadserver: too many arguments\nUsage: uploadserver "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " (" + std::to_string(c.args.size()) + " arguments)");
    // Each runs to its end by itself.
    auto run = start({.args = c.args});
    EXPECT_EQ(run.exitStatus(), c.status);
    const std::string out = run.out(), err = run.err();
    EXPECT_TRUE(out.starts_with(c.outStart)) << out;
    EXPECT_TRUE(err.starts_with(c.errStart)) << err;
    EXPECT_EQ(out.empty(), c.outStart.empty()) << out;
    EXPECT_EQ(err.empty(), c.errStart.empty()) << err;
  }
  // None of them served or made anything.
  EXPECT_FALSE(fs::exists(dir_ / "test"));
  EXPECT_FALSE(RawClient(kFixedPort).connected());
}

TEST_F(BinaryTest, PortTakenLogsAndExitsOne) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Earlier tests leave connections in TIME_WAIT on the port; a listener still blocks it.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kFixedPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto server = start();
  EXPECT_EQ(server.exitStatus(), 1);
  ::close(fd);
  EXPECT_EQ(server.logMessages(),
            (std::vector<std::string>{"Server has been set up at :8181",
                                      "listen tcp :8181: bind: address already in use"}));
  EXPECT_EQ(server.out(), "");
}

TEST_F(BinaryTest, KeepsServingAfterBrokenPipesAndHugeHeads) {
  auto server = start({.stdoutClosed = true});
  ASSERT_TRUE(server.waitListening());
  // Each request writes a console line into a pipe nobody reads.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(get("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  }
  {
    RawClient c(kFixedPort);
    c.send("GET /upload HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'b') + "\r\n\r\n");
    EXPECT_TRUE(c.readUntilClose().starts_with("HTTP/1.1 431 "));
  }
  // Two requests on one keep-alive connection.
  RawClient c(kFixedPort);
  c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK"));
  c.send("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(server.running());
}

TEST_F(BinaryTest, AcceptFailuresBackOffAndRecover) {
  auto server = start();
  ASSERT_TRUE(server.waitListening());
  // Leave the running server a handful of spare descriptors.
  const std::size_t open = server.settledDescriptors();
  rlimit lim{open + 8, open + 8};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  {
    // More connections than the server has descriptors for.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<RawClient>(kFixedPort));
    // Held until two accepts in a row have failed: on a loaded machine the server
    // may take longer than any fixed wait to use up its descriptors, and a flood
    // let go in between frees some, so the retry succeeds and the back-off restarts.
    testsupport::eventually([&] { return server.logMessages().size() >= 3; });
  }
  std::this_thread::sleep_for(1200ms);  // past the longest wait so far
  EXPECT_TRUE(get("GET /upload HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  auto log = server.logMessages();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(
      log[1],
      "http: Accept error: accept tcp [::]:8181: accept: too many open files; retrying in 5ms");
  EXPECT_EQ(
      log[2],
      "http: Accept error: accept tcp [::]:8181: accept: too many open files; retrying in 10ms");
  EXPECT_TRUE(server.running());
}

}  // namespace
