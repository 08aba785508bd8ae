/*
 * Finds where a request head ends and rewrites heads that the grammar should not see as sent.
 * repairHead() makes one pass to learn what needs changing and returns nullopt if nothing does, so
 * a strict head costs no copy. Otherwise a second pass builds the new head line by line. Both
 * passes use forEachLine(), so they agree on what a line is.
 */
#include "http/head_repair.hpp"

#include <boost/beast/core/string.hpp>
#include <utility>

namespace http {
namespace {

using boost::beast::iequals;

// Calls f(line) for each line of the head, without its ending, up to the
// blank line. Allocates nothing: this runs for every request.
template <class F>
void forEachLine(std::string_view head, F&& f) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) return;
    std::string_view line = head.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = lf + 1;
    if (line.empty()) return;
    f(line);
  }
}

// A line without a colon gives an empty name, which matches no field. Spaces before the colon stay
// in the name, so "Content-Length :" does not match either.
std::string_view fieldName(std::string_view line) {
  auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
}

bool isChunkedCoding(std::string_view line) {
  if (!iequals(fieldName(line), "Transfer-Encoding")) return false;
  // The name matched, so the line has a colon and find() can't return npos here.
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Compares the entire value: "gzip, chunked" does not count as chunked.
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
    // Looks back past `from`, so a blank line split between two calls is still found.
    if (lf >= 2 && data[lf - 1] == '\r' && data[lf - 2] == '\n') return lf + 1;
    pos = lf + 1;
  }
}

std::optional<std::string> repairHead(std::string_view head) {
  bool bareLf = false;
  for (std::size_t lf = head.find('\n'); lf != std::string_view::npos;
       lf = head.find('\n', lf + 1)) {
    if (lf == 0 || head[lf - 1] != '\r') {
      bareLf = true;
      break;
    }
  }
  std::string_view requestLine = head.substr(0, head.find('\n'));
  if (requestLine.ends_with('\r')) requestLine.remove_suffix(1);
  const char minor = requestLine.empty() ? '1' : requestLine.back();
  const bool http10 = minor == '0';
  const bool newerMinor = minor > '1';

  bool chunked = false, length = false, coding = false;
  forEachLine(head, [&](std::string_view line) {
    chunked = chunked || isChunkedCoding(line);
    length = length || iequals(fieldName(line), "Content-Length");
    coding = coding || iequals(fieldName(line), "Transfer-Encoding");
  });
  const bool dropLength = !http10 && chunked && length;
  const bool dropCoding = http10 && coding;
  if (!bareLf && !dropLength && !dropCoding && !newerMinor) return std::nullopt;

  std::string out;
  out.reserve(head.size() + 64);
  bool first = true;
  forEachLine(head, [&](std::string_view line) {
    if (std::exchange(first, false)) {
      out.append(line);
      // `out` holds just the request line so far, so its last byte is the minor digit: 1.2 becomes
      // 1.1.
      if (newerMinor) out.back() = '1';
      out.append("\r\n");
      return;
    }
    if (dropLength && iequals(fieldName(line), "Content-Length")) return;
    if (dropCoding && iequals(fieldName(line), "Transfer-Encoding")) return;
    out.append(line).append("\r\n");
  });
  // forEachLine() stops at the blank line without passing it on, so it is written here.
  out.append("\r\n");
  return out;
}

}  // namespace http
