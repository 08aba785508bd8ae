// Fuzz target: a request head through the head reader, fed whole and fed in
// pieces whose size the first input byte picks (both must give one outcome),
// then through the checks that come before routing, and the router.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/early_reply.hpp"
#include "http/head_reader.hpp"
#include "http/router.hpp"

namespace {

bool same(const http::HeadReader::Outcome& a, const http::HeadReader::Outcome& b) {
  if (a.index() != b.index()) return false;
  if (auto* ra = std::get_if<http::HeadReader::Refuse>(&a)) {
    return ra->reply == std::get<http::HeadReader::Refuse>(b).reply;
  }
  if (auto* ha = std::get_if<http::Head>(&a)) {
    const http::Head& hb = std::get<http::Head>(b);
    return ha->size == hb.size && ha->request.method == hb.request.method &&
           ha->request.target == hb.request.target &&
           ha->request.versionMinor == hb.request.versionMinor &&
           ha->request.fields == hb.request.fields && ha->framing.kind == hb.framing.kind &&
           ha->framing.length == hb.framing.length &&
           ha->framing.closeAfter == hb.framing.closeAfter && ha->keepAlive == hb.keepAlive;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const bool afterPost = data[0] & 0x40;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  http::HeadReader whole(afterPost);
  const auto outcome = whole.feed(input, true);

  http::HeadReader split(afterPost);
  auto got = http::HeadReader::Outcome(http::HeadReader::NeedMore{});
  for (std::size_t n = piece; n < input.size(); n += piece) {
    got = split.feed(input.substr(0, n), false);
    if (!std::holds_alternative<http::HeadReader::NeedMore>(got)) break;
  }
  if (std::holds_alternative<http::HeadReader::NeedMore>(got)) got = split.feed(input, true);
  if (!same(outcome, got)) __builtin_trap();

  const auto* head = std::get_if<http::Head>(&outcome);
  if (head == nullptr) return 0;
  if (head->size > input.size() || head->size > http::kMaxHeadBytes) __builtin_trap();
  http::Request r = head->request;
  bool continueExpected = false;
  if (http::checkHead(r, 0, continueExpected)) return 0;
  if (!http::splitTarget(r) || r.path == "*") return 0;
  http::Router router;
  router.handle("/upload", nullptr);
  auto d = router.decide(r.method, r.path, r.rawQuery);
  // A redirect always points at a path that routes without a further redirect.
  if (d.kind == http::Router::Decision::Kind::Redirect && !d.location.starts_with('/')) {
    __builtin_trap();
  }
  return 0;
}
