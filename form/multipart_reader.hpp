// A push parser for multipart/form-data bodies: it is fed the body in pieces of
// any size as they arrive and reports each part's header, content and end to a
// sink. It does no I/O and keeps only a few bytes beyond the current line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "form/mime_header.hpp"
#include "form/quoted_printable.hpp"
#include "util/error.hpp"

namespace form {

// Receives the parts of a body in order. An error returned from any call stops
// the reader, which then reports that error.
class PartSink {
 public:
  virtual ~PartSink() = default;

  // A part begins. Its header has Content-Transfer-Encoding removed when that
  // was "quoted-printable"; its content then arrives decoded.
  virtual util::Result<void> partBegin(MimeHeader header) = 0;

  // The next content bytes of the current part (never empty). The view is valid
  // only during the call.
  virtual util::Result<void> partData(std::string_view bytes) = 0;

  // The current part's content is complete.
  virtual util::Result<void> partEnd() = 0;
};

class MultipartReader {
 public:
  // The largest preamble or boundary line, its line ending included.
  static constexpr std::size_t kMaxLineBytes = 4096;
  // What one body may hold, beyond which the parse fails with "multipart: message
  // too large": parts begun (named or not), header field lines, and header bytes
  // (line endings and the blank lines included), all counted across the body.
  static constexpr std::size_t kMaxParts = 1000;
  static constexpr std::size_t kMaxHeaderLines = 10'000;
  static constexpr std::size_t kMaxHeaderBytes = 10 << 20;

  explicit MultipartReader(std::string boundary);

  // Takes the next bytes of the body. Fails with the first malformation found,
  // or with the sink's error; after a failure every call returns that error.
  // Bytes after the final boundary are ignored.
  util::Result<void> feed(std::string_view data, PartSink& sink);

  // The body has ended. Succeeds when the final boundary was seen, or the body
  // stopped just after a delimiter line or inside a part's header block (that
  // unfinished part is not reported). Otherwise fails, e.g. with "unexpected EOF"
  // inside content or "multipart: NextPart: EOF" between parts.
  util::Result<void> finish(PartSink& sink);

  // The body could not be read: fails with readError's text, prefixed with
  // "multipart: NextPart: " when it happened between parts.
  util::Result<void> abort(const util::Error& readError);

  // Whether the final boundary has been seen.
  bool complete() const { return state_ == State::Done; }

  // Content bytes held back from earlier feeds. The next feed(data) or finish()
  // hands the sink at most data.size() + heldBack() content bytes in all (decoding
  // never lengthens content).
  std::size_t heldBack() const;

 private:
  enum class State { Line, Header, Content, Done, Failed };
  enum class Scan { More, Boundary, Truncated };
  struct ScanResult {
    std::size_t content;  // leading bytes that are part content
    Scan kind;
  };

  util::Result<void> run(std::string_view data, PartSink& sink);
  util::Result<void> consumeLine(std::string_view& data);
  util::Result<void> handleLine(std::string_view line);
  util::Result<void> consumeHeader(std::string_view& data, PartSink& sink);
  util::Result<void> headerLine(std::string_view line, PartSink& sink);
  util::Result<void> consumeContent(std::string_view& data, PartSink& sink);
  util::Result<void> emit(std::string_view bytes, PartSink& sink);
  util::Result<void> endPart(PartSink& sink);
  ScanResult scan(std::string_view buf, bool atEnd) const;
  int matchAfter(std::string_view buf, std::size_t prefix, bool atEnd) const;
  void pickLineEnding(std::string_view line);
  bool isDelimiterLine(std::string_view line) const;
  bool isFinalLine(std::string_view line) const;
  util::Result<void> fail(util::Error error);
  util::Result<void> finishImpl(PartSink& sink);

  std::string dashBoundary_;    // "--" + boundary
  std::string nlDashBoundary_;  // line ending + "--" + boundary (CR LF, or LF in LF mode)
  std::string_view nl_;         // "\r\n", or "\n" in LF mode
  State state_ = State::Line;
  std::optional<util::Error> error_;
  std::string line_;  // an incomplete line
  std::size_t partsRead_ = 0;
  bool expectNewPart_ = false;
  MimeHeaderParser header_;
  std::size_t headerBytes_ = 0;  // across the body
  std::size_t headerLines_ = 0;  // across the body
  std::string carry_;            // content tail that may begin a delimiter
  std::uint64_t partBytes_ = 0;  // raw content bytes of the current part handed out
  std::optional<QuotedPrintableDecoder> decoder_;
  std::string decoded_;
};

}  // namespace form
