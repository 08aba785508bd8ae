/*
 * Picks apart raw HTTP responses and server log text by searching for the CRLFs and newlines that
 * delimit their parts. The body reader asks the field lookup, limited to the head, whether the
 * body is chunked, and decodes it only then. Results are copies, so they outlive the text they
 * came from.
 */
#include "tests/support/reply.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace testsupport {

std::string fieldValue(std::string_view response, std::string_view name) {
  // The leading CRLF ties the name to the start of a line, so "Length" does not match inside
  // "Content-Length".
  const std::string key = "\r\n" + std::string(name) + ": ";
  const auto p = response.find(key);
  if (p == std::string_view::npos) return {};
  const auto start = p + key.size();
  return std::string(response.substr(start, response.find("\r\n", start) - start));
}

std::string statusLine(std::string_view response) {
  return std::string(response.substr(0, response.find("\r\n")));
}

std::string bodyOf(std::string_view response) {
  const auto headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return {};
  // Keeps the last field's CRLF, which ends its value, and keeps the lookup out of the body.
  const std::string_view head = response.substr(0, headEnd + 2);
  std::string_view body = response.substr(headEnd + 4);
  if (fieldValue(head, "Transfer-Encoding") != "chunked") return std::string(body);
  std::string out;
  while (!body.empty()) {
    const auto eol = body.find("\r\n");
    const std::size_t size = std::strtoull(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
    if (size == 0) break;
    out.append(body.substr(eol + 2, size));
    // For "5\r\nhello\r\n" this drops 1 + 2 + 5 + 2 = 10 bytes; the minimum covers a last chunk
    // without its CRLF.
    body.remove_prefix(std::min(body.size(), eol + 2 + size + 2));
  }
  return out;
}

std::string maskDate(std::string response) {
  const auto p = response.find("\r\nDate: ");
  if (p == std::string::npos) return response;
  // 8 is the length of "\r\nDate: ".
  const auto start = p + 8;
  response.replace(start, response.find("\r\n", start) - start, "<date>");
  return response;
}

std::vector<std::string> logMessages(std::string_view log) {
  static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // "YYYY/MM/DD " takes 11 characters and "hh:mm:ss " 9.
  constexpr std::size_t kHeaderSize = 20;
  std::vector<std::string> messages;
  while (!log.empty()) {
    const auto eol = log.find('\n');
    const std::string line(log.substr(0, eol));
    log.remove_prefix(eol == std::string_view::npos ? log.size() : eol + 1);
    EXPECT_TRUE(std::regex_search(line, header)) << line.substr(0, 80);
    messages.push_back(line.size() >= kHeaderSize ? line.substr(kHeaderSize) : line);
  }
  return messages;
}

}  // namespace testsupport
