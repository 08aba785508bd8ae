// Throughput of the multipart reader over one large part, fed in socket-sized reads.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "form/form_builder.hpp"
#include "form/multipart_reader.hpp"

namespace form {
namespace {

class CountingSink : public PartSink {
 public:
  util::Result<void> partBegin(MimeHeader) override { return {}; }
  util::Result<void> partData(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  util::Result<void> partEnd() override { return {}; }
  std::size_t bytes_ = 0;
};

// Content with CR LF and "--" sprinkled in, so the delimiter search has work to do.
std::string makeBody(std::size_t contentBytes, bool text) {
  const std::string boundary = "----FormBoundary7MA4YWxkTrZu0gW";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t i = 0; i < contentBytes; ++i) {
    if (text && i % 64 == 62) {
      body += "\r\n";
      ++i;
    } else {
      body += static_cast<char>(text ? 'a' + byte(gen) % 26 : byte(gen));
    }
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

void runReader(benchmark::State& state, bool text) {
  const std::string body = makeBody(64 << 20, text);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    MultipartReader reader("----FormBoundary7MA4YWxkTrZu0gW");
    CountingSink sink;
    for (std::size_t i = 0; i < body.size(); i += chunk)
      if (!reader.feed(std::string_view(body).substr(i, chunk), sink)) state.SkipWithError("feed");
    if (!reader.finish(sink)) state.SkipWithError("finish");
    benchmark::DoNotOptimize(sink.bytes_);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReaderBinaryPart(benchmark::State& state) { runReader(state, false); }
void BM_ReaderTextPart(benchmark::State& state) { runReader(state, true); }

// A 64 MiB part through the form builder into temp files (TMPDIR), fed in 1 MiB
// pieces: with no memory allowance it is spooled from its first byte; with a
// 32 MiB one it first fills an unnamed file, which must then become the spool
// file without a copy, so both should cost about the same.
void BM_BuilderSpool(benchmark::State& state) {
  const std::string body = makeBody(64 << 20, false);
  const std::int64_t allowance = state.range(0);
  for (auto _ : state) {
    MultipartReader reader("----FormBoundary7MA4YWxkTrZu0gW");
    FormBuilder builder({.maxMemory = allowance, .filePart = "f"});
    for (std::size_t i = 0; i < body.size(); i += 1 << 20)
      if (!reader.feed(std::string_view(body).substr(i, 1 << 20), builder))
        state.SkipWithError("feed");
    if (!reader.finish(builder)) state.SkipWithError("finish");
    MultipartForm form = builder.take();
    if (!form.file || form.file->held() != FilePart::Held::NamedFile) state.SkipWithError("held");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_BuilderSpool)->Arg(0)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderBinaryPart)
    ->Arg(1 << 20)
    ->Arg(64 << 10)
    ->Arg(4 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderTextPart)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace form

BENCHMARK_MAIN();
