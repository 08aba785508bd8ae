// The request head reader: fed the bytes of a connection, it tells whether a
// whole head has arrived, and if so what it says and how its body is framed,
// or which reply refuses it. No I/O: the connection reads, this decides.
//
// It owns the head limit, the checks of the request line (its shape and the
// protocol version), the checks of the field lines that the message grammar
// leaves to us (a line without a colon, a folded or listed framing field) and
// the repair of tolerated quirks before the grammar sees the head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http/request.hpp"

namespace http {

// Head size limit: the request line, the field lines and the blank line must be
// complete within this many bytes as the client sent them.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

// How the body of a request is delimited on the wire.
struct Framing {
  enum class Kind { Empty, Length, Chunked };
  Kind kind = Kind::Empty;
  std::uint64_t length = 0;  // Kind::Length
  // No further request may be read from this connection: the head framed its
  // body two ways (a length beside chunked coding), so a peer or a proxy on the
  // way may see the next request start somewhere else.
  bool closeAfter = false;
};

struct Head {
  Request request;  // method, target, version and fields; path and query not split yet
  Framing framing;
  bool keepAlive = true;  // what the version and the Connection field ask for
  std::size_t size = 0;   // bytes of the input the head took, stray line endings included
};

class HeadReader {
 public:
  struct NeedMore {};
  struct PeerGone {};  // the peer ended before the first byte of a request: no reply
  struct Refuse {
    std::string reply;  // sent as it is, then the connection is closed
  };
  using Outcome = std::variant<NeedMore, Head, Refuse, PeerGone>;

  // afterPost: up to 4 stray CR or LF bytes before the request line are skipped
  // (clients send them after a POST body).
  explicit HeadReader(bool afterPost = false) : strayAllowed_(afterPost ? 4 : 0) {}

  // `data` holds every byte received since this head began: each call passes
  // what the previous call did, and possibly more. `ended`: no more will come.
  // Split feeds give the outcome one whole feed gives.
  Outcome feed(std::string_view data, bool ended);

 private:
  int strayAllowed_;
  std::size_t skipped_ = 0;  // stray bytes before the request line
  std::size_t scanned_ = 0;  // where the search for the blank line resumes
  bool lineChecked_ = false;
};

}  // namespace http
