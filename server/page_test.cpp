// The page as the handler serves it, called without sockets: reusing a parse or
// a rendered page never hides an edit of the template file.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "server/page.hpp"
#include "server/server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/handler_call.hpp"
#include "tests/support/in_process_server.hpp"
#include "tests/support/reply.hpp"
#include "tests/support/scratch_dir.hpp"

namespace server {
namespace {

// Every request is handled on the test's thread, as on one event loop, so each
// meets the page kept by the one before.
class PageTest : public testsupport::WorkingDirTest {
 protected:
  std::string get() {
    return testsupport::bodyOf(testsupport::callHandler(uploadHandler(), {.method = "GET"}));
  }
  static void write(std::string_view text) { testsupport::writeFile("upload.gtpl", text); }
};

TEST_F(PageTest, SameSizeEditShowsAtOnce) {
  // Edits of the same size, within a second (the file's times may not move):
  // each shows on the very next request.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    write("<p>A {{.}}</p>");
    const std::string a = get();
    EXPECT_EQ(a.substr(0, 5), "<p>A ");
    write("<p>B {{.}}</p>");
    const std::string b = get();
    EXPECT_EQ(b.substr(0, 5), "<p>B ");
    write("<p>{{.}} C</p>");
    EXPECT_TRUE(get().ends_with(" C</p>"));
    // A broken template of the same size is refused, and the good one comes back.
    write("<p>D {{.}</p> ");
    EXPECT_EQ(get(), "500 upload page unavailable\n");
    write("<p>A {{.}}</p>");
    EXPECT_EQ(get().substr(0, 5), "<p>A ");
  }
}

// A page nested past the parser's bound is a broken template: logged, the
// failure reply, and the server goes on.
TEST_F(PageTest, DeeplyNestedTemplateIsRefused) {
  std::string deep;
  for (int i = 0; i < 8000; ++i) deep += "{{if .}}";
  for (int i = 0; i < 8000; ++i) deep += "{{end}}";
  write(deep);
  EXPECT_EQ(get(), "500 upload page unavailable\n");
  const std::string log = testsupport::readFile(dir_ / "log.txt");
  EXPECT_TRUE(log.ends_with(" template: upload.gtpl:1: blocks nested deeper than 1000 levels\n"))
      << log;
  write("ok {{len .}}");
  EXPECT_EQ(get(), "ok 32");
}

TEST_F(PageTest, TokenFollowsTheSecond) {
  write("{{.}}");
  const std::time_t start = std::time(nullptr);
  const std::string first = get();
  const std::string again = get();
  if (std::time(nullptr) == start) {
    EXPECT_EQ(first, again);
  }
  // Wait into the next second: the same template gives the new token.
  while (std::time(nullptr) <= start + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string later = get();
  EXPECT_EQ(later.size(), 32u);
  EXPECT_NE(later, first);
}

// Each GET reads the file whole, whatever its size and whatever size it had
// before; a large page goes out as one chunk, and HEAD gets none of it.
TEST_F(PageTest, EditsOfAnySizeShowAtOnce) {
  auto text = [](std::size_t n) {
    std::string t(n, 'x');
    for (std::size_t i = 0; i < n; i += 61) t[i] = static_cast<char>('a' + i % 26);
    return t;
  };
  for (std::size_t size : {1, 100000, 16384, 0, 16385, 30, 22000}) {
    SCOPED_TRACE(size);
    const std::string page = text(size);
    write(page);
    EXPECT_EQ(get(), page);
  }
  write(text(5000) + "{{.}}" + text(20000));
  const std::string reply = testsupport::callHandler(uploadHandler(), {.method = "GET"});
  EXPECT_EQ(testsupport::fieldValue(reply, "Transfer-Encoding"), "chunked");
  EXPECT_NE(reply.find("\r\n\r\n61c8\r\n"), std::string::npos);
  const std::string page = testsupport::bodyOf(reply);
  EXPECT_EQ(page.size(), 25032u);
  EXPECT_EQ(page.substr(0, 5000), text(5000));

  const std::string head = testsupport::callHandler(uploadHandler(), {.method = "HEAD"});
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(testsupport::fieldValue(head, "Content-Length"), "");
  EXPECT_EQ(testsupport::fieldValue(head, "Transfer-Encoding"), "");
}

// The whole file, whatever its size, also where the size it reports is not its
// length (files of /proc report none).
TEST(ReadWholeFile, ReadsToTheEnd) {
  testsupport::ScratchDir dir("read-whole");
  const auto path = dir.path() / "file";
  for (std::size_t size : {0, 1, 16383, 16384, 16385, 100000}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'r');
    testsupport::writeFile(path, text);
    auto read = readWholeFile(path.string());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, text);
  }
  for (const char* special : {"/proc/self/cmdline", "/proc/self/environ"}) {
    SCOPED_TRACE(special);
    auto read = readWholeFile(special);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_FALSE(read->empty());
    EXPECT_EQ(*read, testsupport::readFile(special));
  }
}

}  // namespace
}  // namespace server
