// The chunked transfer coding, undone: a state machine fed with the bytes of a
// body as they arrive, giving back the data of its chunks. It holds no bytes of
// its own: chunk extensions are skipped as they pass, whatever their length,
// and trailer lines are counted and dropped, up to the head limit.
//
// Accepted: chunk-size (hex, either case) [OWS] [";" extension bytes] CRLF,
// then the data and CRLF; a last chunk of size 0, trailer lines, and CRLF.
// Extension and trailer bytes may be anything but control bytes (TAB passes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace http {

class ChunkDecoder {
 public:
  enum class Fault { None, Malformed, TrailersTooLarge };

  struct Step {
    std::size_t consumed = 0;  // bytes of the input used
    std::size_t produced = 0;  // data bytes written to the output
  };

  // Decodes from `in` into `out` until the input is used up, the output is
  // full, the body has ended or a fault is found.
  Step decode(std::string_view in, std::span<char> out);

  // Data bytes of the current chunk still to come (0 outside chunk data). A
  // reader may take them straight from the source and report them with skipData.
  std::uint64_t dataLeft() const { return state_ == State::Data ? left_ : 0; }
  void skipData(std::uint64_t n);

  bool done() const { return state_ == State::Done; }
  Fault fault() const { return fault_; }

 private:
  enum class State {
    Size,          // hex digits of the chunk size
    AfterSize,     // white space, then ';' or CR
    Extension,     // skipped up to CR
    SizeLf,        // LF after the size line
    Data,          // left_ bytes of data
    DataCr,        // CR after the data
    DataLf,        // LF after the data
    TrailerStart,  // start of a trailer line, or of the final CRLF
    Trailer,       // inside a trailer line, up to CR
    TrailerLf,     // LF ending a trailer line
    FinalLf,       // LF of the final CRLF
    Done,
    Failed,
  };

  // Takes one framing byte; false when it can't stand where it does.
  bool advance(unsigned char c);
  void fail(Fault f) {
    state_ = State::Failed;
    fault_ = f;
  }

  State state_ = State::Size;
  Fault fault_ = Fault::None;
  std::uint64_t left_ = 0;  // the size being read, then the data still to come
  bool sawDigit_ = false;
  std::uint64_t trailerBytes_ = 0;
};

}  // namespace http
