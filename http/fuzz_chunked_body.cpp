// Fuzz target: a chunked body through the chunk decoder, fed whole and fed in
// pieces (the first input byte picks their size, the second the reader's
// buffer size), and in pieces whose chunk data the reader takes straight from
// the source (dataLeft and skipData, as the body source does for large chunks):
// all must give the same data, the same end and the same fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunk_decoder.hpp"

namespace {

struct Decoded {
  std::string data;
  std::size_t consumed = 0;
  bool done = false;
  http::ChunkDecoder::Fault fault = http::ChunkDecoder::Fault::None;
};

Decoded decode(std::string_view in, std::size_t piece, std::size_t outSize, bool direct = false) {
  http::ChunkDecoder d;
  Decoded r;
  std::string out(outSize, '\0');
  while (r.consumed < in.size() && !d.done() && d.fault() == http::ChunkDecoder::Fault::None) {
    std::string_view next = in.substr(r.consumed, piece);
    if (const std::uint64_t left = d.dataLeft(); direct && left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, next.size()));
      r.data.append(next.substr(0, n));
      d.skipData(n);
      r.consumed += n;
      continue;
    }
    auto step = d.decode(next, out);
    if (step.consumed > next.size() || step.produced > out.size()) __builtin_trap();
    if (step.consumed == 0 && step.produced == 0 && !d.done() &&
        d.fault() == http::ChunkDecoder::Fault::None) {
      __builtin_trap();  // no progress on non-empty input
    }
    r.data.append(out.data(), step.produced);
    r.consumed += step.consumed;
  }
  r.done = d.done();
  r.fault = d.fault();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const std::size_t outSize = 1 + data[1] % 16;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const Decoded whole = decode(input, input.size() + 1, 1 << 16);
  for (const bool direct : {false, true}) {
    const Decoded split = decode(input, piece, outSize, direct);
    if (whole.data != split.data || whole.consumed != split.consumed || whole.done != split.done ||
        whole.fault != split.fault) {
      __builtin_trap();
    }
  }
  if (whole.data.size() > whole.consumed) __builtin_trap();
  return 0;
}
