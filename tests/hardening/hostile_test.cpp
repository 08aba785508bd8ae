// Hostile requests through the real binary on port 8181 (in a network namespace of
// its own where it may): each gets its clear answer, nothing
// half-stored, nothing outside the storage root, and the server serves a normal
// upload right after.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/binary_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/multipart.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/reply.hpp"

namespace hardening {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::bodyOf;
using testsupport::chunked;
using testsupport::field;
using testsupport::kEcho;
using testsupport::maskDate;
using testsupport::multipart;
using testsupport::Part;
using testsupport::postHead;
using testsupport::RawClient;
using testsupport::readFile;

const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
std::string reason400(const std::string& reason) {
  return "HTTP/1.1 400 Bad Request: " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad "
         "Request: " +
         reason;
}
const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
const std::string k501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\nUnsupported transfer encoding";
const std::string kEmpty200 =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nContent-Type: text/plain; "
    "charset=utf-8\r\n\r\n";

// The file part with the default name and type, extra header lines and a filename.
Part file(const std::string& content, const std::string& extraHeaders = "",
          const std::string& partFilename = "orig.txt") {
  return testsupport::file(content, {.filename = partFilename, .extraHeaders = extraHeaders});
}
std::string post(const std::vector<Part>& parts, const std::string& boundary = "B") {
  return testsupport::postRequest(multipart(parts, boundary), "/upload", boundary);
}

// The bytes a reply comes to on the wire when it starts with `want`, whose Date
// is masked: a Date is "Mon, 21 Dec 2026 13:00:00 GMT", longer than its mask.
std::size_t wireSize(const std::string& want) {
  return want.size() +
         (want.find("Date: <date>\r\n") != std::string::npos
              ? std::string("Mon, 21 Dec 2026 13:00:00 GMT").size() - std::string("<date>").size()
              : 0);
}

// One hostile request: its bytes, whether the client half-closes after them, and
// what must come back. `want` is compared with the Date masked; when `prefixOnly`
// only its start is. `console` is a line the console must gain ("" for none checked).
struct Hostile {
  std::string name = {};
  std::string request = {};
  std::string want = {};
  bool prefixOnly = false;
  std::string console = {};
  std::string log = {};  // a log message (after its header) the log must gain ("" for none)
  bool halfClose = false;
  // When set: once the server has read the request (which waits for more body), it
  // holds at most this many descriptors beyond those it held before; then the
  // client half-closes.
  std::size_t maxHeldDescriptors = 0;
  std::string stored = {};  // path below the storage root that must hold `content`; "" for none
  std::string content = {};
};

class HostileTest : public testsupport::BinaryTest {
 protected:
  HostileTest() : BinaryTest(UPLOADSERVER_PATH, SHIPPED_PAGE_PATH, "hostile") {
    fs::create_directories(dir_ / "tmp");
  }

  // Files below the storage root other than the control uploads.
  std::vector<std::string> storedFiles() {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "test")) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "test"))
      if (!e.is_directory() && !e.path().string().starts_with((dir_ / "test/ctl").string()))
        out.push_back(fs::relative(e.path(), dir_ / "test").string());
    return out;
  }

  void runTable(const std::vector<Hostile>& cases) {
    // Its temporary files in tmp/ here, where every case checks none is left.
    auto server = start({.env = {{"TMPDIR", (dir_ / "tmp").string()}}});
    ASSERT_TRUE(server.waitListening());
    // The one answering is ours, not another instance on a shared port.
    ASSERT_TRUE(server.running());
    int round = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t consoleBefore = server.out().size();
      const std::size_t logBefore = server.err().size();
      {
        const std::size_t descriptorsBefore = server.openDescriptors();
        RawClient client(testsupport::kFixedPort);
        client.send(c.request);
        if (c.maxHeldDescriptors != 0) {
          // Read all once the count has held still for a while.
          std::size_t seen = 0;
          for (int still = 0, i = 0; still < 10 && i < 500; ++i) {
            std::this_thread::sleep_for(30ms);
            const std::size_t now = server.openDescriptors();
            still = now == seen ? still + 1 : 0;
            seen = now;
          }
          EXPECT_LE(seen, descriptorsBefore + c.maxHeldDescriptors);
        }
        if (c.halfClose) client.shutdownWrite();
        std::string got = maskDate(client.readAtLeast(wireSize(c.want), 300ms));
        if (c.prefixOnly) {
          EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 300);
        } else {
          EXPECT_EQ(got, c.want);
        }
      }
      // The lines and the removal of temporary files may come just after the reply.
      testsupport::eventually([&] {
        const std::string out = "\n" + server.out().substr(consoleBefore);
        return (c.console.empty() || out.find("\n" + c.console + "\n") != std::string::npos) &&
               (c.log.empty() || server.err().substr(logBefore).find(c.log) != std::string::npos) &&
               dir_.entries("tmp").empty();
      });
      const std::string console = "\n" + server.out().substr(consoleBefore);
      if (!c.console.empty()) {
        EXPECT_NE(console.find("\n" + c.console + "\n"), std::string::npos) << console;
      }
      // Every log line is one line that starts with its header.
      const std::string log = server.err().substr(logBefore);
      const auto messages = testsupport::logMessages(log);
      EXPECT_TRUE(c.log.empty() ||
                  std::find(messages.begin(), messages.end(), c.log) != messages.end())
          << log;

      std::vector<std::string> want;
      if (!c.stored.empty()) {
        want.push_back(c.stored);
        EXPECT_EQ(readFile(dir_ / "test" / c.stored), c.content) << console.substr(0, 500);
      }
      EXPECT_EQ(storedFiles(), want);
      EXPECT_EQ(dir_.entries("tmp"), std::vector<std::string>{});
      if (!c.stored.empty()) fs::remove(dir_ / "test" / c.stored);

      // Still serving: a normal upload goes through whole.
      ASSERT_TRUE(server.running());
      const std::string control = "control " + std::to_string(round);
      RawClient next(testsupport::kFixedPort);
      next.send(post(
          {field("relativePath", "ctl"), field("filename", std::to_string(round)), file(control)}));
      EXPECT_EQ(bodyOf(next.readResponse()), kEcho);
      EXPECT_EQ(readFile(dir_ / "test/ctl" / std::to_string(round)), control);
      ++round;
    }
    EXPECT_FALSE(fs::exists(dir_ / "etc"));
  }
};

TEST_F(HostileTest, MalformedFraming) {
  const std::string data(4000, 'd');
  const std::string body =
      multipart({field("relativePath", "f"), field("filename", "x"), file(data)});
  std::vector<Hostile> cases;
  cases.push_back({.name = "head one byte over the limit",
                   .request = "GET /upload HTTP/1.1\r\nHost: x\r\nX-Big: " +
                              std::string(1'052'672 - 42 + 1, 'a') + "\r\n\r\n",
                   .want = k431});
  {
    std::string many = "GET /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < 20000; ++i) many += "X-Rep: v\r\n";
    cases.push_back({.name = "twenty thousand repeated header lines",
                     .request = many + "\r\n",
                     .want = "HTTP/1.1 200 OK\r\n",
                     .prefixOnly = true,
                     .console = "method: GET"});
  }
  // The handler sees the first half, cut inside the file part; the rest is a garbage
  // head, answered once the client has said it sends no more.
  cases.push_back({.name = "Content-Length shorter than the body",
                   .request = postHead(body.size() / 2) + body,
                   .want = kEmpty200 + k400,
                   .console = "unexpected EOF",
                   .halfClose = true});
  // The multipart body is complete, so the missing tail is never waited for.
  cases.push_back({.name = "Content-Length longer than a whole form",
                   .request = postHead(body.size() + 1000) + body,
                   .want = "HTTP/1.1 200 OK\r\n",
                   .prefixOnly = true,
                   .halfClose = true,
                   .stored = "f/x",
                   .content = data});
  cases.push_back({.name = "Content-Length longer than a cut form",
                   .request = postHead(body.size()) + body.substr(0, body.size() / 2),
                   .want = "HTTP/1.1 200 OK\r\n",
                   .prefixOnly = true,
                   .console = "unexpected EOF",
                   .halfClose = true});
  cases.push_back(
      {.name = "Content-Length beside chunked: the chunks count",
       .request = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                  "boundary=B\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunked(body),
       .want = "HTTP/1.1 200 OK\r\n",
       .prefixOnly = true,
       .stored = "f/x",
       .content = data});
  cases.push_back({.name = "two different Content-Lengths",
                   .request = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                              "Content-Length: 4\r\n\r\nabcd",
                   .want = k400});
  cases.push_back({.name = "Content-Length too big for any integer",
                   .request = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: "
                              "99999999999999999999999\r\n\r\n",
                   .want = k400});
  cases.push_back({.name = "unknown transfer coding",
                   .request = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, "
                              "chunked\r\n\r\n",
                   .want = k501});
  for (const char* size : {"zz", "-1", "ffffffffffffffffffff", "10;\x01"}) {
    cases.push_back(
        {.name = std::string("bad chunk size ") + size,
         .request = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                    "boundary=B\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    chunked(body.substr(0, 1500)).substr(0, 1007) + size + "\r\nabc\r\n",
         .want = "HTTP/1.1 200 OK\r\n",
         .prefixOnly = true});
  }
  runTable(cases);
}

TEST_F(HostileTest, HostileBytesInHeads) {
  std::vector<Hostile> cases;
  cases.push_back({.name = "NUL in a header name",
                   .request = "GET /upload HTTP/1.1\r\nHost: x\r\nX\0A: v\r\n\r\n"s,
                   .want = reason400("invalid header name")});
  cases.push_back({.name = "control byte in a header value",
                   .request = "GET /upload HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n",
                   .want = reason400("invalid header value")});
  cases.push_back({.name = "NUL in a header value",
                   .request = "GET /upload HTTP/1.1\r\nHost: x\r\nX-A: a\0z\r\n\r\n"s,
                   .want = reason400("invalid header value")});
  cases.push_back({.name = "DEL in a header name",
                   .request = "GET /upload HTTP/1.1\r\nHost: x\r\nX\x7f: v\r\n\r\n",
                   .want = reason400("invalid header name")});
  cases.push_back({.name = "head cut short by the client",
                   .request = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Le",
                   .want = k400,
                   .halfClose = true});
  runTable(cases);
}

TEST_F(HostileTest, HostileBodies) {
  const std::string data = "payload\x00\xff\r\n--Bx-not-a-boundary"s;
  std::vector<Hostile> cases;
  {
    const std::string boundary(100, 'q');
    cases.push_back(
        {.name = "boundary of 100 characters",
         .request =
             post({field("relativePath", "long"), field("filename", "b"), file(data)}, boundary),
         .want = "HTTP/1.1 200 OK\r\n",
         .prefixOnly = true,
         .stored = "long/b",
         .content = data});
  }
  {
    std::vector<Part> parts = {field("relativePath", "many"), field("filename", "p")};
    for (int i = 0; i < 997; ++i) parts.push_back(field("f" + std::to_string(i), "x"));
    parts.push_back(file(data));
    cases.push_back({.name = "a thousand parts",
                     .request = post(parts),
                     .want = "HTTP/1.1 200 OK\r\n",
                     .prefixOnly = true,
                     .stored = "many/p",
                     .content = data});
    parts.insert(parts.begin() + 2, field("one", "more"));
    cases.push_back({.name = "a thousand and one parts",
                     .request = post(parts),
                     .want = kEmpty200,
                     .console = "multipart: message too large"});
  }
  {
    std::vector<Part> parts = {field("relativePath", "many"), field("filename", "p")};
    for (int i = 0; i < 10000; ++i) parts.push_back(field("f" + std::to_string(i), "x"));
    parts.push_back(file(data));
    // The unread rest of the body is too much to drain, so the connection closes.
    cases.push_back(
        {.name = "ten thousand parts",
         .request = post(parts),
         .want = kEmpty200.substr(0, kEmpty200.size() - 2) + "Connection: close\r\n\r\n",
         .console = "multipart: message too large"});
  }
  {
    // The whole form's header budget is 10,000 field lines.
    std::string repeated;
    for (int i = 0; i < 9000; ++i) repeated += "X-A: v\r\n";
    cases.push_back({.name = "nine thousand repeated part header lines",
                     .request = post({field("relativePath", "rep"), field("filename", "h"),
                                      file(data, repeated)}),
                     .want = "HTTP/1.1 200 OK\r\n",
                     .prefixOnly = true,
                     .stored = "rep/h",
                     .content = data});
    for (int i = 0; i < 1000; ++i) repeated += "X-A: v\r\n";
    cases.push_back({.name = "ten thousand repeated part header lines",
                     .request = post({field("relativePath", "rep"), field("filename", "h"),
                                      file(data, repeated)}),
                     .want = kEmpty200,
                     .console = "multipart: message too large"});
  }
  {
    // The first part takes the whole memory allowance, so every later file part
    // would once have been spooled to a temp file of its own, each held open.
    std::vector<Part> parts = {field("filename", "fd"), file(std::string(32 << 20, 'm'))};
    for (int i = 0; i < 997; ++i) parts.push_back(file("1"));
    const std::string body = multipart(parts);
    const std::string open = body.substr(0, body.size() - std::string("--B--\r\n").size());
    cases.push_back({.name = "a thousand file parts held open",
                     .request = postHead(body.size()) + open,
                     .want = "HTTP/1.1 200 OK\r\n",
                     .prefixOnly = true,
                     .console = "unexpected EOF",
                     .halfClose = true,
                     .maxHeldDescriptors = 8});
  }
  cases.push_back({.name = "NUL and control bytes in part header names and values",
                   .request = post({field("relativePath", "bytes"), field("filename", "c"),
                                    file(data, "X\0Y: v\x01w\r\nX-\x7f: \x1b[0m\r\n"s)}),
                   .want = "HTTP/1.1 200 OK\r\n",
                   .prefixOnly = true,
                   .stored = "bytes/c",
                   .content = data});
  cases.push_back(
      {.name = "non-UTF-8 names",
       .request = post({field("relativePath", "bin\xc3("), field("filename", "\xff\xfe.bin"),
                        file(data, "", "\xc3(\xff.txt")}),
       .want = "HTTP/1.1 200 OK\r\n",
       .prefixOnly = true,
       .stored = "bin\xc3(/\xff\xfe.bin",
       .content = data});
  cases.push_back(
      {.name = "NUL in filename",
       .request = post({field("relativePath", ""), field("filename", "a\0b"s), file(data)}),
       .want = "HTTP/1.1 400 Bad Request\r\n",
       .prefixOnly = true,
       .console = "open ./test//a\\x00b: invalid argument"});
  cases.push_back(
      {.name = "climbing out of the root",
       .request = post({field("relativePath", "../../etc"), field("filename", "x"), file(data)}),
       .want = "HTTP/1.1 403 Forbidden\r\n",
       .prefixOnly = true,
       .console = "upload refused: relativePath and filename must stay inside the "
                  "storage root"});
  {
    // A body cut inside a later part's header block drops only that part.
    const std::string whole =
        multipart({field("relativePath", "cut"), field("filename", "h"), file(data)});
    const std::string cut = whole.substr(0, whole.size() - std::string("--B--\r\n").size()) +
                            "--B\r\nContent-Disposition: form-data; name=\"late\"\r\n\r";
    cases.push_back({.name = "body cut after the CR of a later part's blank line",
                     .request = postHead(cut.size()) + cut,
                     .want = "HTTP/1.1 200 OK\r\n",
                     .prefixOnly = true,
                     .stored = "cut/h",
                     .content = data});
  }
  {
    const std::string echo =
        "map[Content-Disposition:[form-data; name=\"uploadfile\"; filename=\"orig.txt\"] "
        "Content-Type:[text/plain] X-Cr:[v\r]]";
    cases.push_back({.name = "a part header value keeps its trailing CR",
                     .request = post({field("relativePath", "cr"), field("filename", "c"),
                                      file(data, "X-Cr: v\r\r\n")}),
                     .want = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " +
                             std::to_string(echo.size()) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + echo,
                     .stored = "cr/c",
                     .content = data});
  }
  {
    // Names that would forge a log line and clear the operator's terminal; the
    // file is stored under them exactly as sent.
    const std::string forgedDir = "log\n2026/12/21 13:00:00 forged";
    const std::string forgedName = "x\r\x1b[2J\x7f";
    cases.push_back({.name = "control bytes in the names",
                     .request = post({field("relativePath", forgedDir),
                                      field("filename", forgedName), file(data)}),
                     .want = "HTTP/1.1 200 OK\r\n",
                     .prefixOnly = true,
                     .log = "relative path is log\\n2026/12/21 13:00:00 forged",
                     .stored = forgedDir + "/" + forgedName,
                     .content = data});
    cases.push_back({.name = "control bytes in a console line",
                     .request = post({field("relativePath", "\x1b]0;t\x07"),
                                      field("filename", "nodir/\n"), file(data)}),
                     .want = "HTTP/1.1 409 Conflict\r\n",
                     .prefixOnly = true,
                     .console = "open ./test/\\x1b]0;t\\x07/nodir/\\n: no such file or directory"});
  }
  cases.push_back(
      {.name = "body ends inside the file part",
       .request = postHead(200) + multipart({file(std::string(400, 'z'))}).substr(0, 200),
       .want = kEmpty200,
       .console = "unexpected EOF"});
  runTable(cases);
}

TEST_F(HostileTest, ClimbingBackThroughALinkInTheTree) {
  // The operator's link inside the tree leads elsewhere; a ".." after it would go
  // to that place's parent, which the lexical check can't see.
  fs::create_directories(dir_ / "elsewhere/far");
  fs::create_directories(dir_ / "test");
  fs::create_directory_symlink(dir_ / "elsewhere/far", dir_ / "test/in2");
  const std::string refusal =
      "upload refused: relativePath and filename must stay inside the storage root";
  const std::string data = "linked";
  std::vector<Hostile> cases;
  for (const auto& [relativePath, filename] : std::vector<std::pair<std::string, std::string>>{
           {"in2/..", "x"}, {"in2/../sib", "x"}, {"in2", "../x"}, {"in2/new/../..", "x"}}) {
    cases.push_back({.name = relativePath + " | " + filename,
                     .request = post({field("relativePath", relativePath),
                                      field("filename", filename), file(data)}),
                     .want = "HTTP/1.1 403 Forbidden\r\n",
                     .prefixOnly = true,
                     .console = refusal});
  }
  runTable(cases);
  // Nothing was made beside the link's target, nor anywhere else.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere/far"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/sib"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/x"));
  EXPECT_FALSE(fs::exists(dir_ / "test/x"));
}

}  // namespace
}  // namespace hardening
