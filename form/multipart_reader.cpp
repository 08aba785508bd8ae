/*
 * Splits a multipart body into parts with a state machine: run() hands the unread bytes to the
 * consumer for the current state, which cuts off what it used. The state goes from Line (preamble
 * and boundaries) to Header to Content and back to Line, until Done or Failed. An unfinished line
 * waits in line_ and a content tail that may begin a delimiter in carry_, so the input may be cut
 * anywhere.
 */
#include "form/multipart_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "form/delimiter_search.hpp"
#include "form/error_texts.hpp"
#include "util/ascii.hpp"
#include "util/quote.hpp"

namespace form {
// An empty boundary puts the reader in Failed at once, so the first feed() reports it.
// nlDashBoundary_ is built from dashBoundary_, which must stay declared before it.
MultipartReader::MultipartReader(std::string boundary)
    : dashBoundary_("--" + boundary), nlDashBoundary_("\r\n" + dashBoundary_), nl_("\r\n") {
  if (boundary.empty()) fail(util::Error(kEmptyBoundary));
}

util::Result<void> MultipartReader::fail(util::Error error) {
  state_ = State::Failed;
  error_ = std::move(error);
  return std::unexpected(*error_);
}

util::Result<void> MultipartReader::feed(std::string_view data, PartSink& sink) {
  if (state_ == State::Failed) return std::unexpected(*error_);
  auto r = run(data, sink);
  // Errors from the sink or the decoder come back without passing through fail(); storing them
  // here makes later calls repeat them.
  if (!r && state_ != State::Failed) return fail(r.error());
  return r;
}

util::Result<void> MultipartReader::run(std::string_view data, PartSink& sink) {
  while (!data.empty()) {
    util::Result<void> r;
    switch (state_) {
      case State::Line:
        r = consumeLine(data);
        break;
      case State::Header:
        r = consumeHeader(data, sink);
        break;
      case State::Content:
        r = consumeContent(data, sink);
        break;
      case State::Done:
        return {};
      case State::Failed:
        return std::unexpected(*error_);
    }
    if (!r) return r;
  }
  return {};
}

// ---- boundary lines (preamble, and between parts) ----

util::Result<void> MultipartReader::consumeLine(std::string_view& data) {
  const void* nl = std::memchr(data.data(), '\n', data.size());
  const std::size_t take =
      nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : data.size();
  // Fails as soon as the line can't fit: 4096 bytes with the LF pass, but 4096 without it fail, as
  // the LF would be byte 4097. The outcome is the same however the line is cut.
  if (line_.size() + take > kMaxLineBytes || (!nl && line_.size() + take == kMaxLineBytes))
    return fail(util::Error(kLineTooLong));
  if (!nl) {
    line_.append(data);
    data = {};
    return {};
  }
  std::string_view line = data.substr(0, take);
  data.remove_prefix(take);
  if (line_.empty()) return handleLine(line);
  line_.append(line);
  const std::string whole = std::exchange(line_, {});
  return handleLine(whole);
}

// Clients that end the first delimiter line with a bare LF use LF throughout.
void MultipartReader::pickLineEnding(std::string_view line) {
  // handleLine() calls this before its delimiter check, so a first line "--B\n" switches the mode
  // and then counts as a delimiter itself.
  if (partsRead_ != 0 || !line.starts_with(dashBoundary_)) return;
  if (util::TrimLeadingBlanks(line.substr(dashBoundary_.size())) == "\n") {
    nl_ = "\n";
    nlDashBoundary_.erase(0, 1);
  }
}

bool MultipartReader::isDelimiterLine(std::string_view line) const {
  return line.starts_with(dashBoundary_) &&
         util::TrimLeadingBlanks(line.substr(dashBoundary_.size())) == nl_;
}

bool MultipartReader::isFinalLine(std::string_view line) const {
  if (!line.starts_with(dashBoundary_) || !line.substr(dashBoundary_.size()).starts_with("--"))
    return false;
  const std::string_view rest = util::TrimLeadingBlanks(line.substr(dashBoundary_.size() + 2));
  // An empty rest is a body that stops right after the closing dashes; only finishImpl() passes a
  // line without its LF.
  return rest.empty() || rest == nl_;
}

util::Result<void> MultipartReader::handleLine(std::string_view line) {
  pickLineEnding(line);
  if (isDelimiterLine(line)) {
    // Checked before counting: delimiter 1000 is accepted, and the next one fails even if no part
    // follows it.
    if (partsRead_ == kMaxParts) return fail(util::Error(kMessageTooLarge));
    ++partsRead_;
    expectNewPart_ = false;
    state_ = State::Header;
    return {};
  }
  if (isFinalLine(line)) {
    state_ = State::Done;
    return {};
  }
  if (expectNewPart_) return fail(util::Error(kNotANewPart + util::Quote(line)));
  if (partsRead_ == 0) return {};  // preamble
  // The line ending before a delimiter isn't content, so it arrives here as a blank line; after it
  // only a delimiter or the final boundary may follow.
  if (line == nl_) {
    expectNewPart_ = true;
    return {};
  }
  return fail(util::Error(kUnexpectedLine + util::Quote(line)));
}

// ---- part header block ----

util::Result<void> MultipartReader::consumeHeader(std::string_view& data, PartSink& sink) {
  const void* nl = std::memchr(data.data(), '\n', data.size());
  const std::size_t take =
      nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : data.size();
  // Counted before the line is complete, so a line that never ends hits the limit too.
  headerBytes_ += take;
  if (headerBytes_ > kMaxHeaderBytes) return fail(util::Error(kMessageTooLarge));
  if (!nl) {
    line_.append(data);
    data = {};
    return {};
  }
  std::string_view line = data.substr(0, take - 1);
  data.remove_prefix(take);
  if (line_.empty()) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return headerLine(line, sink);
  }
  line_.append(line);
  std::string whole = std::exchange(line_, {});
  // The CR is cut only after joining, as it may have ended the previous piece. Just one goes:
  // "v\r\r\n" leaves "v\r".
  if (whole.ends_with('\r')) whole.pop_back();
  return headerLine(whole, sink);
}

util::Result<void> MultipartReader::headerLine(std::string_view line, PartSink& sink) {
  auto ended = header_.addLine(line);
  if (!ended) return fail(ended.error());
  if (!*ended) {
    if (++headerLines_ > kMaxHeaderLines) return fail(util::Error(kMessageTooLarge));
    return {};
  }
  MimeHeader header = header_.take();
  decoder_.reset();
  if (auto it = header.find("Content-Transfer-Encoding");
      it != header.end() && it->second.front() == "quoted-printable") {
    header.erase(it);
    decoder_.emplace();
  }
  state_ = State::Content;
  partBytes_ = 0;
  carry_.clear();
  if (auto r = sink.partBegin(std::move(header)); !r) return fail(r.error());
  return {};
}

// ---- part content ----

int MultipartReader::matchAfter(std::string_view buf, std::size_t prefix, bool atEnd) const {
  if (buf.size() == prefix) return atEnd ? 1 : 0;
  const char c = buf[prefix];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' ? 1 : -1;
}

// Returns how many leading bytes are settled as content and what stopped the scan. While
// partBytes_ is 0, buf starts at the part's first byte, where a delimiter needs no line ending
// before it.
MultipartReader::ScanResult MultipartReader::scan(std::string_view buf, bool atEnd) const {
  std::size_t pos = 0;
  if (partBytes_ == 0) {
    // An empty part may be followed directly by the next delimiter.
    if (buf.starts_with(dashBoundary_)) {
      const int m = matchAfter(buf, dashBoundary_.size(), atEnd);
      if (m > 0) return {0, Scan::Boundary};
      if (m == 0) return {0, Scan::More};
      pos = dashBoundary_.size();
    } else if (std::string_view(dashBoundary_).starts_with(buf)) {
      return {0, atEnd ? Scan::Truncated : Scan::More};
    }
  }
  while (true) {
    const std::size_t i = findDelimiter(buf, nlDashBoundary_, pos);
    if (i == std::string_view::npos) break;
    const int m = matchAfter(buf.substr(i), nlDashBoundary_.size(), atEnd);
    if (m > 0) return {i, Scan::Boundary};
    if (m == 0) return {i, Scan::More};
    pos = i + nlDashBoundary_.size();
  }
  if (atEnd) return {buf.size(), Scan::Truncated};
  // Hold back a tail that could be the start of a delimiter.
  const std::string_view nlb = nlDashBoundary_;
  // A full delimiter would have been found above, so only the last nlb.size() - 1 bytes can begin
  // one. With boundary "B" and buf "abc\r\n-", the search starts at 2, finds the CR at 3 and
  // returns 3 content bytes.
  std::size_t j = std::max(pos, buf.size() > nlb.size() ? buf.size() - nlb.size() + 1 : 0);
  while (j < buf.size()) {
    const void* p = std::memchr(buf.data() + j, nlb.front(), buf.size() - j);
    if (!p) break;
    j = static_cast<std::size_t>(static_cast<const char*>(p) - buf.data());
    if (nlb.starts_with(buf.substr(j))) return {j, Scan::More};
    ++j;
  }
  return {buf.size(), Scan::More};
}

util::Result<void> MultipartReader::emit(std::string_view bytes, PartSink& sink) {
  if (bytes.empty()) return {};
  // Raw bytes count even if the decoder gives nothing out yet; otherwise scan() would still take
  // the next bytes for the part's start.
  partBytes_ += bytes.size();
  if (!decoder_) return sink.partData(bytes);
  decoded_.clear();
  if (auto r = decoder_->decode(bytes, decoded_); !r) return r;
  if (decoded_.empty()) return {};
  return sink.partData(decoded_);
}

util::Result<void> MultipartReader::endPart(PartSink& sink) {
  if (decoder_) {
    decoded_.clear();
    if (auto r = decoder_->finish(decoded_); !r) return r;
    if (!decoded_.empty())
      if (auto r = sink.partData(decoded_); !r) return r;
    decoder_.reset();
  }
  carry_.clear();
  state_ = State::Line;
  return sink.partEnd();
}

util::Result<void> MultipartReader::consumeContent(std::string_view& data, PartSink& sink) {
  if (!carry_.empty()) {
    // Decide the held-back tail with just enough new bytes to settle it.
    const std::size_t take = std::min(data.size(), nlDashBoundary_.size() + 1);
    std::string combo = carry_;
    combo.append(data.substr(0, take));
    const std::size_t held = carry_.size();
    const ScanResult r = scan(combo, false);
    if (auto e = emit(std::string_view(combo).substr(0, r.content), sink); !e) return e;
    if (r.kind == Scan::Boundary) {
      if (auto e = endPart(sink); !e) return e;
      // The delimiter began in the old tail, whose bytes aren't in data, so they are run as line
      // input first. With carry "\r\n-" and data "-B--", the blank line is handled, "-" waits in
      // line_, and data is then read from its start.
      if (r.content < held)
        return run(std::string_view(combo).substr(r.content, held - r.content), sink);
      data.remove_prefix(r.content - held);
      return {};
    }
    if (r.content < held) {
      carry_ = combo.substr(r.content);
      data.remove_prefix(take);
      return {};
    }
    // The old tail proved to be content and was handed out; the unsettled rest of data is scanned
    // again in place.
    carry_.clear();
    data.remove_prefix(r.content - held);
    return {};
  }
  const ScanResult r = scan(data, false);
  if (auto e = emit(data.substr(0, r.content), sink); !e) return e;
  if (r.kind == Scan::Boundary) {
    data.remove_prefix(r.content);
    return endPart(sink);
  }
  carry_.assign(data.substr(r.content));
  data = {};
  return {};
}

std::size_t MultipartReader::heldBack() const {
  if (state_ != State::Content) return 0;
  return carry_.size() + (decoder_ ? decoder_->held() : 0);
}

// ---- end of body ----

util::Result<void> MultipartReader::abort(const util::Error& readError) {
  if (state_ == State::Failed) return std::unexpected(*error_);
  if (state_ == State::Line)
    return fail(util::Error(kBetweenParts + readError.text(), readError.code()));
  return fail(readError);
}

util::Result<void> MultipartReader::finish(PartSink& sink) {
  if (state_ == State::Failed) return std::unexpected(*error_);
  auto r = finishImpl(sink);
  if (!r && state_ != State::Failed) return fail(r.error());
  return r;
}

util::Result<void> MultipartReader::finishImpl(PartSink& sink) {
  if (state_ == State::Content) {
    const std::string tail = std::exchange(carry_, {});
    // At the end a complete delimiter needs no byte after it: a tail of "\r\n--B" closes the part,
    // then fails below as an end between parts.
    const ScanResult r = scan(tail, true);
    if (auto e = emit(std::string_view(tail).substr(0, r.content), sink); !e) return e;
    if (r.kind != Scan::Boundary) return fail(util::Error(kEndInPart));
    if (auto e = endPart(sink); !e) return e;
    if (auto e = run(std::string_view(tail).substr(r.content), sink); !e) return e;
  }
  switch (state_) {
    case State::Line: {
      const std::string line = std::exchange(line_, {});
      if (isFinalLine(line)) {
        state_ = State::Done;
        return {};
      }
      return fail(util::Error(kEndBetweenParts));
    }
    case State::Header:
      // Cut inside a part's header block, even within its last line or blank
      // line: that part was never begun, and the parts before it stand.
      line_.clear();
      // Called to reset the parser. It returns no error, so a pending line without a colon goes
      // unreported.
      header_.take();
      state_ = State::Done;
      return {};
    case State::Content:
      return finishImpl(sink);
    case State::Done:
      return {};
    case State::Failed:
      return std::unexpected(*error_);
  }
  return {};
}

}  // namespace form
