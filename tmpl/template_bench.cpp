// Parse and render times of the shipped page.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tmpl/template.hpp"

namespace {

std::string shippedPage() {
  std::ifstream in(SHIPPED_PAGE_PATH, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts bytes only, so the figure is the engine's own cost.
class CountingSink final : public tmpl::Sink {
 public:
  void write(std::string_view bytes) override { size += bytes.size(); }
  std::size_t size = 0;
};

constexpr std::string_view kToken = "d41d8cd98f00b204e9800998ecf8427e";

void parseAndExecute(benchmark::State& state) {
  const std::string text = shippedPage();
  for (auto _ : state) {
    auto t = tmpl::Template::parse("upload.gtpl", text);
    CountingSink sink;
    auto r = t->execute(sink, kToken);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(sink.size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parseAndExecute);

void executeOnly(benchmark::State& state) {
  auto t = tmpl::Template::parse("upload.gtpl", shippedPage());
  for (auto _ : state) {
    CountingSink sink;
    auto r = t->execute(sink, kToken);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(sink.size);
  }
}
BENCHMARK(executeOnly);

}  // namespace

BENCHMARK_MAIN();
