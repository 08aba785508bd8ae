// The handler under concurrent load, in-process on an ephemeral port: many uploads
// to shared and separate targets, GETs of the page between them, and the console and
// log lines of all of them at once. Built also with ThreadSanitizer, where these are
// the cases that can show a data race.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "server/server.hpp"
#include "tests/support/in_process_server.hpp"
#include "tests/support/raw_client.hpp"
#include "util/output.hpp"

namespace hardening {
namespace {

namespace fs = std::filesystem;
using testsupport::RawClient;
using testsupport::readFile;

// Bytes that differ per writer and per position, so a mix of two uploads, a
// shifted piece or an old tail shows as a mismatch.
std::string content(int writer, std::size_t size) {
  std::string s(size, '\0');
  std::mt19937 gen(static_cast<unsigned>(writer) * 7919u + 1u);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string uploadBody(const std::string& rel, const std::string& name, const std::string& data) {
  std::string b;
  b += "--B\r\nContent-Disposition: form-data; name=\"relativePath\"\r\n\r\n" + rel + "\r\n";
  b += "--B\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n" + name + "\r\n";
  b += "--B\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"f.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n";
  b += data;
  b += "\r\n--B--\r\n";
  return b;
}

constexpr std::string_view kEcho =
    "map[Content-Disposition:[form-data; name=\"uploadfile\"; filename=\"f.bin\"] "
    "Content-Type:[application/octet-stream]]";

class ConcurrencyTest : public testsupport::InProcessServerTest {
 protected:
  ConcurrencyTest() : InProcessServerTest(4, SHIPPED_PAGE_PATH) {}

  std::string post(const std::string& body) {
    RawClient c(server_->port());
    c.send(
        "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    return c.readResponse();
  }

  std::string get() {
    RawClient c(server_->port());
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
        if (RawClient::bodyOf(own) != kEcho || RawClient::bodyOf(shared) != kEcho ||
            RawClient::bodyOf(page).find("name=\"token\"") == std::string::npos)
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
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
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

  static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  static const std::regex message(
      R"(^(relative path is lines|file name is \d+-\d+|Target file path = \./test/lines/\d+-\d+|direct [a-z]{3000})$)");
  int logLines = 0;
  std::istringstream err(readFile(dir_ / "log.txt"));
  for (std::string line; std::getline(err, line); ++logLines) {
    ASSERT_TRUE(std::regex_search(line, header)) << line.substr(0, 80);
    EXPECT_TRUE(std::regex_match(line.substr(20), message)) << line.substr(0, 80);
  }
  EXPECT_EQ(logLines, requests / 2 * 3 + requests);
}

}  // namespace
}  // namespace hardening
