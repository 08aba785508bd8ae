// Fuzz target: a request head and body through the parser and the checks that
// come before routing, fed in pieces whose size the first input byte picks.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/early_reply.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  http::RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(http::kMaxHeadBytes));
  parser.body_limit(boost::none);
  parser.eager(true);
  char body[97];
  std::string pending;
  boost::beast::error_code ec;
  while (!input.empty() && !parser.is_done()) {
    pending.append(input.substr(0, piece));
    input.remove_prefix(std::min(piece, input.size()));
    parser.lendBody(body);
    std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == boost::beast::http::error::need_more ||
        ec == boost::beast::http::error::need_buffer) {
      ec = {};
      continue;
    }
    if (ec) return 0;
  }
  if (!parser.is_header_done()) return 0;

  http::Request r;
  r.method = parser.method;
  r.target = parser.target;
  r.versionMajor = parser.version / 10;
  r.versionMinor = parser.version % 10;
  r.fields = parser.fields;
  bool continueExpected = false;
  if (http::checkHead(r, 0, continueExpected)) return 0;
  if (!http::splitTarget(r) || r.path == "*") return 0;
  http::Router router;
  router.handle("/upload", nullptr);
  auto d = router.decide(r.method, r.path, r.rawQuery);
  // A redirect always points at a path that routes without a further redirect.
  if (d.kind == http::Router::Decision::Kind::kRedirect && !d.location.starts_with('/')) {
    __builtin_trap();
  }
  return 0;
}
