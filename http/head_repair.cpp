#include "http/head_repair.hpp"

#include <boost/beast/core/string.hpp>
#include <vector>

namespace http {
namespace {

using boost::beast::iequals;

// The lines of the head (without their endings) and where the head ends, or
// nullopt when no blank line ends it within `data`.
std::optional<std::pair<std::vector<std::string_view>, std::size_t>> headLines(
    std::string_view data) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = data.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = lf + 1;
    if (line.empty()) return std::make_pair(std::move(lines), pos);
    lines.push_back(line);
  }
  return std::nullopt;
}

std::string_view fieldName(std::string_view line) {
  auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
}

bool isChunkedCoding(std::string_view line) {
  if (!iequals(fieldName(line), "Transfer-Encoding")) return false;
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return iequals(v, "chunked");
}

}  // namespace

std::optional<std::size_t> headEnd(std::string_view data, std::size_t from) {
  std::size_t pos = from;
  for (;;) {
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    // A blank line: LF right after the previous line's LF, with or without CR.
    if (lf >= 1 && data[lf - 1] == '\n') return lf + 1;
    if (lf >= 2 && data[lf - 1] == '\r' && data[lf - 2] == '\n') return lf + 1;
    pos = lf + 1;
  }
}

std::optional<std::string> repairHead(std::string_view data) {
  auto head = headLines(data);
  if (!head) return std::nullopt;
  const auto& [lines, end] = *head;
  bool chunked = false;
  for (auto line : lines) chunked = chunked || isChunkedCoding(line);
  std::string out;
  out.reserve(data.size() + lines.size() + 2);
  for (auto line : lines) {
    if (chunked && iequals(fieldName(line), "Content-Length")) continue;
    out.append(line).append("\r\n");
  }
  out.append("\r\n");
  if (out.size() == end && data.substr(0, end) == out) return std::nullopt;
  return out;
}

bool fieldLineLacksColon(std::string_view data) {
  auto head = headLines(data);
  if (!head) return false;
  const auto& lines = head->first;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].front() == ' ' || lines[i].front() == '\t') continue;  // continuation
    if (lines[i].find(':') == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace http
