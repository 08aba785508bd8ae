/*
 * Separates chunk data from its framing, one byte at a time for framing and in blocks for data.
 * decode() copies data while the output has room and passes other bytes to advance(), which moves
 * the state or rejects the byte. The state, the size and the trailer count live in the object, so
 * input may be split anywhere between calls. Done and Failed are final.
 */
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
  // Leaving Data with the last byte means left_ is above 0 whenever the state is Data.
  if (state_ == State::Data && left_ == 0) state_ = State::DataCr;
}

ChunkDecoder::Step ChunkDecoder::decode(std::string_view in, std::span<char> out) {
  Step step;
  std::size_t i = 0;
  while (i < in.size() && state_ != State::Done && state_ != State::Failed) {
    if (state_ == State::Data) {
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
    const bool inTrailers = state_ == State::TrailerStart || state_ == State::Trailer ||
                            state_ == State::TrailerLf || state_ == State::FinalLf;
    // Counted before the byte is judged, so the limit wins over a malformed byte, and the final
    // CRLF counts too.
    if (inTrailers && ++trailerBytes_ > kMaxHeadBytes) {
      fail(Fault::TrailersTooLarge);
      break;
    }
    if (!advance(c)) {
      // The offending byte is not counted as consumed.
      fail(Fault::Malformed);
      break;
    }
    ++i;
  }
  step.consumed = i;
  return step;
}

bool ChunkDecoder::advance(unsigned char c) {
  auto expect = [&](unsigned char want, State next) {
    // The state moves even on a mismatch; decode() then overwrites it with Failed.
    state_ = next;
    return c == want;
  };
  switch (state_) {
    case State::Size:
      if (int v = util::HexValue(static_cast<char>(c)); v >= 0) {
        // Refuses a digit when the top four bits are in use: 16 significant digits fit, a 17th
        // does not, and leading zeros cost nothing.
        if (left_ > (UINT64_MAX >> 4)) return false;
        left_ = left_ << 4 | static_cast<unsigned>(v);
        sawDigit_ = true;
        return true;
      }
      if (!sawDigit_) return false;
      state_ = State::AfterSize;
      // The byte that ended the digits is judged again as the first one after the size.
      return advance(c);
    case State::AfterSize:
      if (c == ' ' || c == '\t') return true;
      if (c == ';') return expect(';', State::Extension);
      return expect('\r', State::SizeLf);
    case State::Extension:
      if (c == '\r') return expect('\r', State::SizeLf);
      return !isControl(c);
    case State::SizeLf:
      sawDigit_ = false;
      // left_ needs no reset for the next size line, because the data has counted it down to 0.
      return expect('\n', left_ == 0 ? State::TrailerStart : State::Data);
    case State::DataCr:
      return expect('\r', State::DataLf);
    case State::DataLf:
      return expect('\n', State::Size);
    case State::TrailerStart:
    case State::Trailer:
      // A CR at the start of a line means an empty line, which ends the body; elsewhere it only
      // ends that trailer line.
      if (c == '\r')
        return expect('\r', state_ == State::TrailerStart ? State::FinalLf : State::TrailerLf);
      state_ = State::Trailer;
      return !isControl(c);
    case State::TrailerLf:
      return expect('\n', State::TrailerStart);
    case State::FinalLf:
      return expect('\n', State::Done);
    case State::Data:
    case State::Done:
    case State::Failed:
      break;
  }
  return false;
}

}  // namespace http
