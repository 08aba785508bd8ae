// The handler under concurrent load, in-process on an ephemeral port: many uploads
// to shared and separate targets, GETs of the page between them, and the console and
// log lines of all of them at once. Built also with ThreadSanitizer, where these are
// the cases that can show a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/in_process_server.hpp"
#include "tests/support/multipart.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/reply.hpp"
#include "util/output.hpp"

namespace hardening {
namespace {

namespace fs = std::filesystem;
using testsupport::bodyOf;
using testsupport::kEcho;
using testsupport::RawClient;
using testsupport::readFile;
using testsupport::uploadBody;

// Bytes that differ per writer and per position, so a mix of two uploads, a
// shifted piece or an old tail shows as a mismatch.
std::string content(int writer, std::size_t size) {
  std::string s(size, '\0');
  std::mt19937 gen(static_cast<unsigned>(writer) * 7919u + 1u);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class ConcurrencyTest : public testsupport::InProcessServerTest {
 protected:
  ConcurrencyTest() : InProcessServerTest(4, SHIPPED_PAGE_PATH) {}

  std::string post(const std::string& body) {
    RawClient c(port());
    c.send(testsupport::postRequest(body));
    return c.readResponse();
  }

  std::string get() {
    RawClient c(port());
    c.send("GET /upload HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.readResponse();
  }
};

// Writers to one shared target and to targets of their own, with page GETs between:
// every reply whole, every own target byte-exact, the shared target exactly one of
// the uploads, and no temporary file left.
TEST_F(ConcurrencyTest, UploadsAndGetsShareNothingButTheTree) {
  constexpr int kWriters = 12;
  constexpr int kRounds = 4;
  // A few sizes on each side of the memory limit's small end, and one spooled part.
  const std::vector<std::size_t> sizes = {0, 1, 2047, 65536, 300000, (32u << 20) + 1};
  std::atomic<int> badReplies{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // Only one writer sends the spooled size, once, to keep the run short.
        std::size_t size = sizes[static_cast<std::size_t>(w + round) % (sizes.size() - 1)];
        if (w == 0 && round == 0) size = sizes.back();
        const std::string data = content(w * 100 + round, size);
        std::string own = post(uploadBody("own/" + std::to_string(w), "f", data));
        std::string shared = post(uploadBody("shared", "f", content(w * 100 + round, 4096)));
        std::string page = get();
        if (bodyOf(own) != kEcho || bodyOf(shared) != kEcho ||
            bodyOf(page).find("name=\"token\"") == std::string::npos)
          ++badReplies;
        if (readFile(dir_ / "test/own" / std::to_string(w) / "f") != data) ++badReplies;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(badReplies.load(), 0);

  const std::string shared = readFile(dir_ / "test/shared/f");
  bool matchesOne = false;
  for (int w = 0; w < kWriters && !matchesOne; ++w)
    for (int round = 0; round < kRounds && !matchesOne; ++round)
      matchesOne = shared == content(w * 100 + round, 4096);
  EXPECT_TRUE(matchesOne) << "the shared target holds no single whole upload";

  std::vector<std::string> strays;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "test"))
    if (e.is_regular_file() && e.path().filename() != "f") strays.push_back(e.path().string());
  EXPECT_EQ(strays, std::vector<std::string>{});
  EXPECT_EQ(dir_.entries("tmp"), std::vector<std::string>{});
}

// Every console and log line of a burst of concurrent requests arrives whole: each
// console line is a known one, each log line has its header and a known message, and
// the counts add up.
TEST_F(ConcurrencyTest, ConcurrentLinesNeverCutIntoOneAnother) {
  constexpr int kClients = 16;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2)
          get();
        else
          post(uploadBody("lines", std::to_string(c) + "-" + std::to_string(i), "x"));
        // Direct lines too, as long as a single write can be, beside the requests.
        util::LogLine({"direct", std::string(3000, static_cast<char>('a' + c))});
        util::ConsoleLine({"direct", std::string(3000, static_cast<char>('a' + c))});
      }
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::string, int> console;
  std::istringstream out(readFile(dir_ / "console.txt"));
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("direct ")) {
      const std::string rest = line.substr(7);
      EXPECT_EQ(rest.size(), 3000u);
      EXPECT_EQ(rest.find_first_not_of(rest[0]), std::string::npos) << "cut line";
      line = "direct";
    }
    ++console[line];
  }
  const int requests = kClients * kEach;
  EXPECT_EQ(console["method: GET"], requests / 2);
  EXPECT_EQ(console["method: POST"], requests / 2);
  EXPECT_EQ(console["direct"], requests);
  EXPECT_EQ(console.size(), 3u);

  static const std::regex message(
      R"(^(relative path is lines|file name is \d+-\d+|Target file path = \./test/lines/\d+-\d+|direct [a-z]{3000})$)");
  const auto messages = log();  // each checked for its header
  for (const auto& m : messages) EXPECT_TRUE(std::regex_match(m, message)) << m.substr(0, 80);
  const auto logLines = static_cast<int>(messages.size());
  EXPECT_EQ(logLines, requests / 2 * 3 + requests);
}

}  // namespace
}  // namespace hardening
