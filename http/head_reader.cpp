#include "http/head_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "http/early_reply.hpp"
#include "http/head_repair.hpp"
#include "util/ascii.hpp"

namespace http {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::iequals;

// The library's message grammar, run over one complete head, keeping the
// request line and the fields as plain strings (a value may be as long as the
// head limit allows).
class HeadParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;  // 10 * major + minor
  std::vector<std::pair<std::string, std::string>> fields;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(bhttp::verb, string_view m, string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, string_view name, string_view value, error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The first line must read "METHOD TARGET HTTP/<digit>.<digit>", with major
// version 1; the grammar checks the rest once the head is whole.
std::optional<std::string> checkRequestLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last == first) return badRequestReply();
  std::string_view v = line.substr(last + 1);
  if (v.size() != 8 || !v.starts_with("HTTP/") || !util::IsDigit(v[5]) || v[6] != '.' ||
      !util::IsDigit(v[7])) {
    return badRequestReply();
  }
  if (v[5] != '1') return unsupportedVersionReply();
  return std::nullopt;
}

// Field-line checks the grammar does not make, or makes more loosely than a
// server that must agree with every proxy on where a body ends: a line with no
// colon; a framing field that is folded, or whose length is a list.
std::optional<std::string> checkFieldLines(std::string_view head, bool& hasLength) {
  std::size_t pos = head.find('\n') + 1;  // past the request line
  bool framingField = false;
  while (pos < head.size()) {
    std::size_t lf = head.find('\n', pos);
    std::string_view line = head.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (framingField) return badRequestReply();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return badRequestReply();
    std::string_view name = line.substr(0, colon);
    const bool length = iequals(name, "Content-Length");
    framingField = length || iequals(name, "Transfer-Encoding");
    if (length) {
      hasLength = true;
      std::string_view value = util::TrimBlanks(line.substr(colon + 1));
      if (value.empty()) return badRequestReply();
      for (char c : value) {
        if (!util::IsDigit(c)) return badRequestReply();
      }
    }
  }
  return std::nullopt;
}

std::string refusalFor(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::bad_field) return badRequestReply("invalid header name");
  if (ec == bhttp::error::bad_value) return badRequestReply("invalid header value");
  return badRequestReply();
}

HeadReader::Outcome parse(std::string_view head, std::size_t size) {
  bool hasLength = false;
  if (auto refusal = checkFieldLines(head, hasLength)) return HeadReader::Refuse{*refusal};
  std::optional<std::string> repaired = repairHead(head);
  std::string_view strict = repaired ? std::string_view(*repaired) : head;

  HeadParser p;
  p.header_limit(static_cast<std::uint32_t>(strict.size()));
  p.body_limit(boost::none);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(strict.data(), strict.size()), ec);
  if (!ec && !p.is_header_done()) ec = bhttp::error::partial_message;
  if (ec) return HeadReader::Refuse{refusalFor(ec)};

  Head h;
  h.size = size;
  h.keepAlive = p.keep_alive();
  std::string_view requestLine = head.substr(0, head.find('\n'));
  if (requestLine.ends_with('\r')) requestLine.remove_suffix(1);
  h.request.method = std::move(p.method);
  h.request.target = std::move(p.target);
  h.request.versionMajor = 1;
  h.request.versionMinor = requestLine.back() - '0';
  h.request.fields = std::move(p.fields);
  if (p.chunked()) {
    h.framing.kind = Framing::Kind::Chunked;
    h.framing.closeAfter = hasLength;
  } else if (auto length = p.content_length()) {
    h.framing.kind = Framing::Kind::Length;
    h.framing.length = *length;
  }
  return h;
}

}  // namespace

HeadReader::Outcome HeadReader::feed(std::string_view data, bool ended) {
  while (strayAllowed_ > 0 && skipped_ < data.size() &&
         (data[skipped_] == '\r' || data[skipped_] == '\n')) {
    ++skipped_;
    --strayAllowed_;
  }
  std::string_view head = data.substr(skipped_);
  if (!lineChecked_) {
    // A first line that can't be a request line is refused now, not when (or
    // if) a blank line ever follows it.
    auto lf = head.find('\n');
    if (lf != std::string_view::npos) {
      if (auto refusal = checkRequestLine(head.substr(0, lf))) return Refuse{*refusal};
      lineChecked_ = true;
    }
  }
  auto end = headEnd(head, scanned_);
  if (!end) {
    if (head.size() >= kMaxHeadBytes) return Refuse{headTooLargeReply()};
    if (ended) return head.empty() ? Outcome(PeerGone{}) : Outcome(Refuse{badRequestReply()});
    scanned_ = head.size() > 3 ? head.size() - 3 : 0;
    return NeedMore{};
  }
  if (*end > kMaxHeadBytes) return Refuse{headTooLargeReply()};
  return parse(head.substr(0, *end), skipped_ + *end);
}

}  // namespace http
