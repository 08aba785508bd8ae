// The request parser: the library's HTTP/1.1 message grammar with storage of our
// own. Fields are kept as plain strings (a field value may be as long as the
// head limit allows), and body bytes go straight into a buffer the reader lends
// for each read, so the body is never held whole.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;  // 10 * major + minor
  std::vector<std::pair<std::string, std::string>> fields;

  // Lends `dst` for the next body bytes; bodyGot() tells how many arrived.
  void lendBody(std::span<char> dst) {
    dst_ = dst;
    got_ = 0;
  }
  std::size_t bodyGot() const { return got_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view methodStr, string_view targetStr,
                       int ver, error_code&) override {
    method.assign(methodStr.data(), methodStr.size());
    target.assign(targetStr.data(), targetStr.size());
    version = ver;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    std::size_t room = dst_.size() - got_;
    std::size_t n = std::min(room, body.size());
    if (n > 0) std::memcpy(dst_.data() + got_, body.data(), n);
    got_ += n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  std::span<char> dst_;
  std::size_t got_ = 0;
};

}  // namespace http
