#include "http/chunk_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "http/head_reader.hpp"
#include "util/hex.hpp"

namespace http {
namespace {

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

void ChunkDecoder::skipData(std::uint64_t n) {
  left_ -= std::min(n, left_);
  if (state_ == State::data && left_ == 0) state_ = State::dataCr;
}

ChunkDecoder::Step ChunkDecoder::decode(std::string_view in, std::span<char> out) {
  Step step;
  std::size_t i = 0;
  while (i < in.size() && state_ != State::done && state_ != State::failed) {
    if (state_ == State::data) {
      std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({left_, in.size() - i, out.size() - step.produced}));
      if (n == 0) break;  // the output is full
      std::memcpy(out.data() + step.produced, in.data() + i, n);
      step.produced += n;
      i += n;
      skipData(n);
      continue;
    }
    const auto c = static_cast<unsigned char>(in[i]);
    const bool inTrailers = state_ == State::trailerStart || state_ == State::trailer ||
                            state_ == State::trailerLf || state_ == State::finalLf;
    if (inTrailers && ++trailerBytes_ > kMaxHeadBytes) {
      fail(Fault::trailersTooLarge);
      break;
    }
    if (!advance(c)) {
      fail(Fault::malformed);
      break;
    }
    ++i;
  }
  step.consumed = i;
  return step;
}

bool ChunkDecoder::advance(unsigned char c) {
  auto expect = [&](unsigned char want, State next) {
    state_ = next;
    return c == want;
  };
  switch (state_) {
    case State::size:
      if (int v = util::hexValue(static_cast<char>(c)); v >= 0) {
        if (left_ > (UINT64_MAX >> 4)) return false;
        left_ = left_ << 4 | static_cast<unsigned>(v);
        sawDigit_ = true;
        return true;
      }
      if (!sawDigit_) return false;
      state_ = State::afterSize;
      return advance(c);
    case State::afterSize:
      if (c == ' ' || c == '\t') return true;
      if (c == ';') return expect(';', State::extension);
      return expect('\r', State::sizeLf);
    case State::extension:
      if (c == '\r') return expect('\r', State::sizeLf);
      return !isControl(c);
    case State::sizeLf:
      sawDigit_ = false;
      return expect('\n', left_ == 0 ? State::trailerStart : State::data);
    case State::dataCr:
      return expect('\r', State::dataLf);
    case State::dataLf:
      return expect('\n', State::size);
    case State::trailerStart:
    case State::trailer:
      if (c == '\r')
        return expect('\r', state_ == State::trailerStart ? State::finalLf : State::trailerLf);
      state_ = State::trailer;
      return !isControl(c);
    case State::trailerLf:
      return expect('\n', State::trailerStart);
    case State::finalLf:
      return expect('\n', State::done);
    case State::data:
    case State::done:
    case State::failed:
      break;
  }
  return false;
}

}  // namespace http
