// Copying a spooled part across file systems (tmpfs to the tree's disk), the long
// file work of a large upload, done the ways the server could: blocking calls on a
// worker thread (pieces of 32 KiB, in-kernel sendfile, the store's own copyFrom)
// or Asio's file support on io_uring. Side by side in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/random_access_file.hpp>
#include <boost/asio/read_at.hpp>
#include <boost/asio/write_at.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "server/pending_file.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = 256 << 20;

struct Files {
  fs::path source = fs::path("/dev/shm") / ("copy-bench-" + std::to_string(::getpid()));
  fs::path targetDir = fs::temp_directory_path() / ("copy-bench-" + std::to_string(::getpid()));
  Files() {
    fs::create_directories(targetDir);
    int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    std::string piece(1 << 20, 'c');
    for (std::size_t i = 0; i < kSize; i += piece.size())
      (void)!::write(fd, piece.data(), piece.size());
    ::close(fd);
  }
  ~Files() {
    fs::remove(source);
    fs::remove_all(targetDir);
  }
  std::string target() const { return (targetDir / "t").string(); }
};

Files& files() {
  static Files f;
  return f;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Pieces32k(benchmark::State& state) {
  std::vector<char> buf(32768);
  for (auto _ : state) {
    int in = ::open(files().source.c_str(), O_RDONLY);
    int out = ::open(files().target().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    off_t at = 0;
    for (ssize_t n; (n = ::pread(in, buf.data(), buf.size(), at)) > 0; at += n) {
      (void)!::write(out, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(out);
    ::close(in);
  }
  finish(state);
}
BENCHMARK(BM_Pieces32k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sendfile(benchmark::State& state) {
  for (auto _ : state) {
    int in = ::open(files().source.c_str(), O_RDONLY);
    int out = ::open(files().target().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    off_t at = 0;
    while (at < static_cast<off_t>(kSize) && ::sendfile(out, in, &at, kSize - at) > 0) {
    }
    ::close(out);
    ::close(in);
  }
  finish(state);
}
BENCHMARK(BM_Sendfile)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the server runs today: an unnamed file beside the target, copied into and
// put in place.
void BM_StoreCopyFrom(benchmark::State& state) {
  server::DirectoryTurns turns;
  for (auto _ : state) {
    int in = ::open(files().source.c_str(), O_RDONLY);
    auto pending = server::PendingFile::open(turns, files().target());
    if (!pending || !pending->copyFrom(in, kSize) || !pending->commit())
      state.SkipWithError("store");
    ::close(in);
  }
  finish(state);
}
BENCHMARK(BM_StoreCopyFrom)->Unit(benchmark::kMillisecond)->UseRealTime();

// Asio's random-access files on io_uring: read a piece, write it, repeat.
void BM_IoUring(benchmark::State& state) {
  namespace asio = boost::asio;
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::vector<char> buf(piece);
  asio::io_context io;
  for (auto _ : state) {
    asio::random_access_file in(io, files().source.string(), asio::file_base::read_only);
    asio::random_access_file out(
        io, files().target(),
        asio::file_base::write_only | asio::file_base::create | asio::file_base::truncate);
    std::uint64_t at = 0;
    std::function<void()> step = [&] {
      if (at >= kSize) return;
      in.async_read_some_at(
          at, asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
            if (ec || n == 0) return;
            asio::async_write_at(out, at, asio::buffer(buf.data(), n),
                                 [&, n](boost::system::error_code wec, std::size_t) {
                                   if (wec) return;
                                   at += n;
                                   step();
                                 });
          });
    };
    step();
    io.restart();
    io.run();
  }
  finish(state);
}
BENCHMARK(BM_IoUring)->Arg(32768)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
