/*
 * Collects a handler's body, frames it as chunks or raw bytes, and builds the head that fits.
 * Writes pass through append() into a buffer, and frame() takes over when the buffer overflows.
 * Whether frame() ran before finish() decides between a known length and chunks or closing. head()
 * and bodyPieces() both call finish() first, so either may be called first.
 */
#include "http/response_writer.hpp"

#include "http/chunk_encoder.hpp"
#include "http/date.hpp"
#include "http/shared_body.hpp"
#include "http/sniff.hpp"
#include "util/per_second.hpp"

namespace http {
namespace {

// CR and LF in a value each become a space, so a value can't end its line early and start another
// field.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

}  // namespace

std::shared_ptr<const SharedBody> shareBody(std::string text) {
  return std::make_shared<const SharedBody>(std::move(text));
}

void ResponseWriter::write(std::string_view bytes) { append(bytes, nullptr); }

void ResponseWriter::write(std::shared_ptr<const SharedBody> bytes) {
  append(bytes->text(), &bytes);
}

// With 2,000 bytes buffered, a write of 3,000 first gives 48 to fill the buffer, which is framed;
// the other 2,952 meet an empty buffer and are framed whole. A write that exactly fills the buffer
// stays there, so a 2,048-byte body still gets a length.
void ResponseWriter::append(std::string_view bytes,
                            const std::shared_ptr<const SharedBody>* owner) {
  written_ += bytes.size();
  while (bytes.size() > kBufferSize - buffer_.size()) {
    if (buffer_.empty()) {
      frame(bytes, owner);
      return;
    }
    std::size_t n = kBufferSize - buffer_.size();
    buffer_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    // No owner is passed: the buffer is cleared next, so its bytes must be copied.
    frame(buffer_);
    buffer_.clear();
  }
  buffer_.append(bytes);
}

void ResponseWriter::frame(std::string_view bytes, const std::shared_ptr<const SharedBody>* owner) {
  if (!framedEarly_) {
    framedEarly_ = true;
    sniffed_ = sniffContentType(bytes);
    if (http10_) close_ = true;  // no length: the body ends with the connection
  }
  // HEAD stops only after the framing and type are settled above, because head() needs both.
  if (head_) return;
  auto payload = [&] {
    if (owner) {
      // The position is taken when the lambda runs, so the chunk size line must already be in
      // framed_.
      kept_.push_back({framed_.size(), *owner, bytes});
    } else {
      framed_.append(bytes);
    }
  };
  if (http10_) return payload();
  appendChunkSizeLine(framed_, bytes.size());
  payload();
  framed_.append(kChunkDataEnd);
}

// Weaves the kept pieces back into framed_: each goes out after the first `at` bytes, and `from`
// marks how much of framed_ has been sent.
ResponseWriter::Pieces ResponseWriter::bodyPieces() {
  finish();
  Pieces out;
  const std::string_view framed(framed_);
  std::size_t from = 0;
  for (const Kept& k : kept_) {
    if (k.at > from) out.push_back({framed.substr(from, k.at - from)});
    from = k.at;
    const SharedBody& body = *k.owner;
    // Not zero when the start of the shared body went into the buffer: after 10 buffered bytes,
    // the kept piece starts at 2,038.
    const auto offset = static_cast<std::size_t>(k.bytes.data() - body.text().data());
    const SharedBody* sealed = body.file() >= 0 ? &body : nullptr;
    // The body's last bytes as the last chunk: its ending goes with them.
    if (offset + k.bytes.size() == body.text().size() && framed.substr(from) == kChunkedEnd) {
      // This piece already carries the chunked ending, so returning here keeps the same bytes in
      // framed_ from being sent twice.
      out.push_back({body.withChunkedEnd().substr(offset), sealed});
      return out;
    }
    out.push_back({k.bytes, sealed});
  }
  if (framed.size() > from) out.push_back({framed.substr(from)});
  return out;
}

std::string ResponseWriter::body() {
  std::string out;
  for (const Piece& piece : bodyPieces()) out.append(piece.bytes);
  return out;
}

void ResponseWriter::finish() {
  if (finished_) return;
  finished_ = true;
  if (!framedEarly_) {
    // Nothing was framed, so the buffer is the whole body. framedEarly_ stays false, which tells
    // head() that the length is known.
    sniffed_ = sniffContentType(buffer_);
    if (!head_) framed_ = std::move(buffer_);
    buffer_.clear();
    return;
  }
  if (!buffer_.empty()) frame(buffer_);
  buffer_.clear();
  if (!http10_ && !head_) framed_.append(kLastChunk);
}

std::string ResponseWriter::head(Connection conn, std::time_t now) {
  finish();
  std::string out;
  out.reserve(256);
  out.append(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status_)).append(" ").append(statusText(status_)).append("\r\n");
  for (const auto& [name, value] : fields_) appendField(out, name, value);
  appendField(out, "Date", util::OncePerSecond<httpDate>(now));

  const std::size_t length = written_;
  // A HEAD handler that wrote nothing has not shown how long the body would be, so no length of 0
  // is claimed.
  const bool hasLength = !framedEarly_ && !(head_ && length == 0);
  if (hasLength) appendField(out, "Content-Length", std::to_string(length));
  if (sniff_ && !fields_.contains("Content-Type")) appendField(out, "Content-Type", sniffed_);

  // HTTP/1.0 closes by default; staying open takes a client that asked for it and a length that
  // marks the body's end.
  if (http10_) {
    if (conn.requestKeepAlive && hasLength && !conn.requestClose && !close_) {
      appendField(out, "Connection", "keep-alive");
    } else {
      close_ = true;
    }
  } else if (conn.requestClose) {
    close_ = true;
    appendField(out, "Connection", "close");
  }
  if (framedEarly_ && !http10_ && !head_) appendField(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");
  return out;
}

// An unlisted code gets an empty phrase; the status line then ends in the space after the number.
std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

}  // namespace http
