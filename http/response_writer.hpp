// The response a handler writes, and the bytes that go on the wire for it.
//
// The writer holds the whole response until the handler returns: nothing is
// sent while the handler runs, so its status and fields may change until then
// (the upload handler writes the form's echo first and sets the status that says
// how storing went afterwards). The path a write takes:
//  1. Bytes go into a 2,048-byte buffer. A write that does not fit is split: the
//     buffer is filled and framed, and a write larger than the whole buffer that
//     meets an empty buffer is framed as it is (one chunk).
//  2. Framing appends a piece, framed, to the body the writer holds. The first
//     piece framed fixes the framing while the handler is still running: no
//     length is known, so the body is chunked (HTTP/1.1) or ended by closing the
//     connection (HTTP/1.0). It is also what the content type is sniffed from
//     when the handler set none.
//  3. When the handler returns with everything still in the buffer, the body
//     gets a Content-Length (HEAD: only when it wrote something).
//  4. The connection then asks for the head (status line, the handler's fields
//     sorted by name, Date, Content-Length, a sniffed Content-Type, Connection,
//     Transfer-Encoding) and the framed body, and sends them. HEAD requests get
//     no body bytes.
//
// The writer holds no socket. Bytes handed over as a SharedBody are framed
// exactly like copied ones, but a piece of them framed whole is kept, not
// copied, and may be sent from the shared body's sealed file (with the chunked
// ending when the piece ends the body): http/shared_body.hpp, which only the
// writer and the connection use.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Body bytes that many responses send unchanged (a rendered page), kept once;
// hand them to ResponseWriter::write, which may send them without a copy.
class SharedBody;
std::shared_ptr<const SharedBody> shareBody(std::string text);

class ResponseWriter {
 public:
  static constexpr std::size_t kBufferSize = 2048;

  ResponseWriter(int versionMinor, bool headRequest)
      : http10_(versionMinor == 0), head_(headRequest) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;
  // Runs what atEnd() was given, last first.
  ~ResponseWriter() {
    while (!atEnd_.empty()) {
      auto done = std::move(atEnd_.back());
      atEnd_.pop_back();
      done();
    }
  }

  // `done` runs once this response is over: sent, or given up with its
  // connection. A handler hands over what must outlive its return but not the
  // reply (such as a form's temporary files). It must not throw.
  void atEnd(std::function<void()> done) { atEnd_.push_back(std::move(done)); }

  // Fields the handler sets; written sorted by name. Values with CR or LF get
  // those bytes replaced by spaces when written.
  std::map<std::string, std::string>& fields() { return fields_; }
  void setStatus(int status) { status_ = status; }
  // For the server's own replies, whose fields are fixed: no sniffed type.
  void disableSniffing() { sniff_ = false; }

  // The handler's body bytes.
  void write(std::string_view bytes);
  // The same as write(bytes->text()), but the writer may keep a reference to the
  // body until the response is over instead of copying it.
  void write(std::shared_ptr<const SharedBody> bytes);

  // Ends the body. After this, the connection calls head() then bodyPieces().
  void finish();

  struct Connection {
    bool requestClose = false;      // HTTP/1.1 "Connection: close", or the server must close
    bool requestKeepAlive = false;  // HTTP/1.0 "Connection: keep-alive"
  };
  // The status line and fields. Decides whether the connection stays open.
  std::string head(Connection conn, std::time_t now);
  // True when the connection must be closed after this response.
  bool closeAfter() const { return close_; }
  // The framed body (chunked, raw, or nothing for HEAD) as pieces to send in
  // order; they stay valid while the writer lives and nothing more is written.
  // Ends the body first, like head().
  struct Piece {
    std::string_view bytes;
    // Set when `bytes` lie in this body's sealed file too and may be sent from it.
    const SharedBody* sealed = nullptr;
  };
  using Pieces = boost::container::small_vector<Piece, 4>;
  Pieces bodyPieces();
  // The same bytes in one string.
  std::string body();

 private:
  // A piece of a shared body framed whole, sent after framed_'s first `at` bytes.
  struct Kept {
    std::size_t at;
    std::shared_ptr<const SharedBody> owner;
    std::string_view bytes;
  };

  // `owner`, when set, holds `bytes`: a piece framed whole is kept, not copied.
  void append(std::string_view bytes, const std::shared_ptr<const SharedBody>* owner);
  // Appends `bytes` as the body's next piece, framed, to what the writer holds
  // (step 2 above). Nothing is sent.
  void frame(std::string_view bytes, const std::shared_ptr<const SharedBody>* owner = nullptr);

  bool http10_;
  bool head_;
  bool sniff_ = true;
  int status_ = 200;
  std::map<std::string, std::string> fields_;
  std::string buffer_;
  std::size_t written_ = 0;  // body bytes the handler wrote, HEAD included
  std::string framed_;
  boost::container::small_vector<Kept, 1> kept_;  // in the order of their `at`
  std::string sniffed_;                           // set at the first frame() or at finish
  bool framedEarly_ = false;                      // a piece was framed before finish: no length
  bool finished_ = false;
  bool close_ = false;
  std::vector<std::function<void()>> atEnd_;
};

// Reason phrase of a status code ("OK", "Not Found", ...).
std::string_view statusText(int status);

}  // namespace http
