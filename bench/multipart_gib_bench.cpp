// The multipart reader alone over one 1 GiB part held in memory: the ceiling its
// delimiter search puts on any upload, with no socket or disk in the way.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "form/multipart_reader.hpp"

namespace {

constexpr std::string_view kBoundary = "----BenchBoundaryq8v2LkT0zXw7";
constexpr std::size_t kPartBytes = std::size_t{1} << 30;

// Counts the content it is handed and keeps nothing.
class CountingSink final : public form::PartSink {
 public:
  util::Result<void> partBegin(form::MimeHeader) override { return {}; }
  util::Result<void> partData(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  util::Result<void> partEnd() override { return {}; }
  std::size_t bytes_ = 0;
};

// One file part of random bytes: CR, LF and '-' turn up as often as in real data.
const std::string& body() {
  static const std::string b = [] {
    std::string head = "--" + std::string(kBoundary) +
                       "\r\nContent-Disposition: form-data; name=\"uploadfile\"; "
                       "filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
    std::string s(head.size() + kPartBytes + tail.size(), '\0');
    std::memcpy(s.data(), head.data(), head.size());
    std::mt19937_64 gen(7);
    char* p = s.data() + head.size();
    for (std::size_t i = 0; i < kPartBytes; i += 8) {
      std::uint64_t v = gen();
      std::memcpy(p + i, &v, 8);
    }
    std::memcpy(p + kPartBytes, tail.data(), tail.size());
    return s;
  }();
  return b;
}

// Feeds the body in pieces of state.range(0) bytes; 0 feeds it in one piece.
void BM_ReaderGibPart(benchmark::State& state) {
  const std::string_view all = body();
  const std::size_t piece = state.range(0) == 0 ? all.size() : std::size_t(state.range(0));
  for (auto _ : state) {
    form::MultipartReader reader{std::string(kBoundary)};
    CountingSink sink;
    for (std::size_t i = 0; i < all.size(); i += piece) {
      if (!reader.feed(all.substr(i, piece), sink)) state.SkipWithError("feed failed");
    }
    if (!reader.finish(sink) || sink.bytes_ != kPartBytes) state.SkipWithError("wrong content");
    benchmark::DoNotOptimize(sink.bytes_);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPartBytes));
}
BENCHMARK(BM_ReaderGibPart)->Arg(0)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
