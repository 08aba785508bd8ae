// Parse and render times of the shipped page, the context machine's share of
// the parse, and its scan for the next byte that can change the context, 16
// bytes at a time against one at a time, side by side.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tmpl/scan.hpp"
#include "tmpl/template.hpp"
#include "tmpl/transition.hpp"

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

// The whole page read as literal text through the context machine.
void contextMachine(benchmark::State& state) {
  const std::string text = shippedPage();
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto c = tmpl::advance(tmpl::Context{}, text, out);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(contextMachine);

// Every stop of `stops` in the page, found by the wide scan (arg 1) or the
// byte-at-a-time one (arg 0).
void scan(benchmark::State& state, std::string_view stops) {
  const std::string text = shippedPage();
  const tmpl::ByteSet set(stops);
  const bool wide = state.range(0) == 1;
  for (auto _ : state) {
    std::size_t hits = 0;
    for (std::size_t i = wide ? set.find(text, 0) : set.findByTable(text, 0); i < text.size();
         i = wide ? set.find(text, i + 1) : set.findByTable(text, i + 1)) {
      ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(scan, jsStops, "\"'`/")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(scan, stringEnd, "\"\\")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(scan, attrNameEnd, " \t\n\r\f/>=")->Arg(0)->Arg(1);

// What a GET costs when the bytes just read are those of the last parse.
void identicalBytesCheck(benchmark::State& state) {
  const std::string a = shippedPage();
  const std::string b = a;
  for (auto _ : state) {
    bool same = a == b;
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(identicalBytesCheck);

}  // namespace

BENCHMARK_MAIN();
