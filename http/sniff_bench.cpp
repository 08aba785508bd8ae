// Cost of sniffing a reply body: every reply without a Content-Type pays it once.
#include <benchmark/benchmark.h>

#include <string>

#include "http/sniff.hpp"

namespace {

// Plain text is the worst case: every signature is tried before the text rule
// scans all 512 bytes.
void BM_SniffPlainText(benchmark::State& state) {
  std::string body(2048, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(http::sniffContentType(body));
}
BENCHMARK(BM_SniffPlainText);

// The upload page: decided by the first row after the leading white space.
void BM_SniffHtmlPage(benchmark::State& state) {
  std::string body = "\n\n<html>\n<head><title>Upload file</title></head>" + std::string(1900, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(http::sniffContentType(body));
}
BENCHMARK(BM_SniffHtmlPage);

// Binary data that matches no signature: the text rule stops at the first NUL.
void BM_SniffUnknownBinary(benchmark::State& state) {
  std::string body(2048, '\0');
  body[0] = 'Z';
  for (auto _ : state) benchmark::DoNotOptimize(http::sniffContentType(body));
}
BENCHMARK(BM_SniffUnknownBinary);

}  // namespace

BENCHMARK_MAIN();
