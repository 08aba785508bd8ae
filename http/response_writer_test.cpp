/*
 * Compares the writer's output byte for byte with whole expected responses, at the sizes where
 * framing changes. Most tests write a body, then read head() and body() as the connection would.
 * The time is fixed, which makes the Date field predictable. The shared body tests write the same
 * bytes to two writers, one copying and one given a SharedBody, and expect equal output, then look
 * at where the pieces lie in memory and in the file.
 */
#include "http/response_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "http/chunk_encoder.hpp"
#include "http/shared_body.hpp"

#include <memory>
#include <string>

namespace http {
namespace {

// The two constants belong together: change one and the other must follow.
constexpr std::time_t kNow = 1798184220;  // Fri, 25 Dec 2026 07:37:00 GMT
constexpr const char* kDate = "Date: Fri, 25 Dec 2026 07:37:00 GMT\r\n";

// Passes each string as a write of its own, so a test can choose how the bytes meet the buffer.
// finish() has run before the last line, so it doesn't matter which of head() and body() is
// evaluated first.
std::string respond(int minor, bool head, const std::vector<std::string>& writes,
                    ResponseWriter::Connection conn = {}) {
  ResponseWriter w(minor, head);
  for (const auto& s : writes) w.write(s);
  w.finish();
  return w.head(conn, kNow) + w.body();
}

// The text is 30 bytes long and never leaves the buffer, hence a length and no chunks.
TEST(ResponseWriter, SmallBodyGetsLengthAndSniffedType) {
  std::string text = "map[Content-Type:[text/plain]]";
  EXPECT_EQ(respond(1, false, {text}),
            std::string("HTTP/1.1 200 OK\r\n") + kDate +
                "Content-Length: 30\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text);
}

// Without HEAD, an empty body still gets a length of 0, and sniffing no bytes gives plain text.
TEST(ResponseWriter, EmptyBody) {
  EXPECT_EQ(respond(1, false, {}), std::string("HTTP/1.1 200 OK\r\n") + kDate +
                                       "Content-Length: 0\r\nContent-Type: text/plain; "
                                       "charset=utf-8\r\n\r\n");
}

// 2,048 bytes just fit the buffer and get a length. One byte more meets an empty buffer and is
// framed whole, as a single chunk of hex 801, which is 2,049.
TEST(ResponseWriter, LengthEdgeAt2048) {
  std::string exact(2048, 'a');
  EXPECT_EQ(respond(1, false, {exact}), std::string("HTTP/1.1 200 OK\r\n") + kDate +
                                            "Content-Length: 2048\r\nContent-Type: text/plain; "
                                            "charset=utf-8\r\n\r\n" +
                                            exact);
  std::string over(2049, 'a');
  EXPECT_EQ(respond(1, false, {over}),
            std::string("HTTP/1.1 200 OK\r\n") + kDate +
                "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
                "801\r\n" + over + "\r\n0\r\n\r\n");
}

// Forty writes fill 2,000 bytes; the next is split, 48 bytes ending the first chunk and 2 starting
// the second. The 5,000 bytes become 2,048 + 2,048 + 904, or 800, 800 and 388 in hex.
TEST(ResponseWriter, SmallWritesBecome2048ByteChunks) {
  std::vector<std::string> writes(100, std::string(50, 'x'));  // 5,000 bytes
  std::string out = respond(1, false, writes);
  std::string body = out.substr(out.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "800\r\n" + std::string(2048, 'x') + "\r\n800\r\n" + std::string(2048, 'x') +
                      "\r\n388\r\n" + std::string(904, 'x') + "\r\n0\r\n\r\n");
}

// The client asked for keep-alive, but 3,000 bytes overflow the buffer and leave no length, so
// only closing can mark the body's end.
TEST(ResponseWriter, Http10LongBodyClosesWithoutLength) {
  ResponseWriter w(0, false);
  std::string big(3000, 'b');
  w.write(big);
  w.finish();
  std::string head = w.head({.requestClose = false, .requestKeepAlive = true}, kNow);
  EXPECT_EQ(head, std::string("HTTP/1.0 200 OK\r\n") + kDate +
                      "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(w.body(), big);
  EXPECT_TRUE(w.closeAfter());
}

TEST(ResponseWriter, Http10KeepAliveOnlyWithLengthAndRequest) {
  ResponseWriter kept(0, false);
  kept.write("hi");
  EXPECT_NE(kept.head({.requestClose = false, .requestKeepAlive = true}, kNow)
                .find("Connection: keep-alive\r\n"),
            std::string::npos);
  EXPECT_FALSE(kept.closeAfter());

  // Without the client's request, the connection closes and no Connection field says so.
  ResponseWriter closed(0, false);
  closed.write("hi");
  EXPECT_EQ(closed.head({}, kNow).find("Connection"), std::string::npos);
  EXPECT_TRUE(closed.closeAfter());
}

TEST(ResponseWriter, ConnectionCloseOnHttp11) {
  ResponseWriter w(1, false);
  std::string head = w.head({.requestClose = true, .requestKeepAlive = false}, kNow);
  EXPECT_EQ(head, std::string("HTTP/1.1 200 OK\r\n") + kDate +
                      "Content-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\n\r\n");
  EXPECT_TRUE(w.closeAfter());
}

// The 10-byte row keeps its length, while the 5,000-byte row was framed early and has none.
// Neither sends Transfer-Encoding or body bytes, and a missing length does not close the
// connection here.
TEST(ResponseWriter, HeadRequests) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::string wantHead;
  } cases[] = {
      {"nothing written", 0,
       std::string("HTTP/1.1 200 OK\r\n") + kDate +
           "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"small", 10,
       std::string("HTTP/1.1 200 OK\r\n") + kDate +
           "Content-Length: 10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"large", 5000,
       std::string("HTTP/1.1 200 OK\r\n") + kDate +
           "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w(1, true);
    if (c.bytes) w.write(std::string(c.bytes, 'h'));
    w.finish();
    EXPECT_EQ(w.head({}, kNow), c.wantHead);
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.closeAfter());
  }
}

// The handler's fields come before Date in map order, so its Content-Type stands first and no
// sniffed one is added. CR and LF each turn into one space, which is why "a" and "b" are two
// spaces apart.
TEST(ResponseWriter, HandlerFieldsSortedAndSniffingSkipped) {
  ResponseWriter w(1, false);
  w.setStatus(404);
  w.fields()["X-Content-Type-Options"] = "nosniff";
  w.fields()["Content-Type"] = "text/plain; charset=utf-8";
  w.fields()["X-Bad"] = "a\r\nb";
  w.write("404 page not found\n");
  EXPECT_EQ(w.head({}, kNow) + w.body(),
            std::string("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "X-Bad: a  b\r\nX-Content-Type-Options: nosniff\r\n") +
                kDate + "Content-Length: 19\r\n\r\n404 page not found\n");
}

// The 3,006 bytes are framed during the write, so the type comes from that piece and finish()
// leaves it alone.
TEST(ResponseWriter, SniffsFromFirstFlushedPiece) {
  ResponseWriter w(1, false);
  w.write("<html>" + std::string(3000, ' '));
  w.finish();
  EXPECT_NE(w.head({}, kNow).find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
}

// A shared body goes out byte for byte as a copied one would; a piece framed
// whole is sent from the shared body itself, which the writer keeps alive, and
// its file holds the piece's bytes where the piece says. A body that is the last
// chunk takes the chunked ending along.
TEST(ResponseWriter, SharedBodyFramedLikeACopy) {
  // The rows cover each way a body can meet the buffer. After 10 bytes, a body of 22,000 gives
  // 2,038 to the buffer and 19,962 are kept in place. After 2,000 bytes, a body of 1,000 leaves
  // 952, which are buffered, but one of 3,000 leaves 2,952, which are kept.
  struct Case {
    const char* name;
    int minor;
    bool head;
    std::size_t before;  // bytes written (copied) first
    std::size_t size;
    bool after;  // "end" written (copied) after the body
    bool sentInPlace;
  } cases[] = {
      {"small: buffered", 1, false, 0, 100, true, false},
      {"exactly the buffer", 1, false, 0, 2048, true, false},
      {"large: one chunk", 1, false, 0, 22000, true, true},
      {"large, last", 1, false, 0, 22000, false, true},
      {"large after a small write", 1, false, 10, 22000, true, true},
      {"large after a small write, last", 1, false, 10, 22000, false, true},
      {"fills the buffer, rest buffered", 1, false, 2000, 1000, true, false},
      {"fills the buffer, rest framed whole", 1, false, 2000, 3000, false, true},
      {"HTTP/1.0 large", 0, false, 0, 22000, true, true},
      {"HTTP/1.0 large, last", 0, false, 0, 22000, false, true},
      {"HEAD large", 1, true, 0, 22000, true, false},
      {"HEAD small", 1, true, 0, 100, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.size, 'p');
    // Changing letters at every seventh byte make a piece taken from a wrong offset differ from
    // the expected text.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    ResponseWriter copied(c.minor, c.head), shared(c.minor, c.head);
    const std::string before(c.before, 'b');
    copied.write(before);
    shared.write(before);
    copied.write(text);
    auto owned = std::make_shared<const SharedBody>(text);
    // Without a file no piece would be marked sealed, and the file checks below would be skipped
    // unnoticed.
    ASSERT_GE(owned->file(), 0);
    const char* start = owned->text().data();
    // The test gives up its only reference here, so a piece that is sent in place stays valid only
    // because the writer holds the body.
    shared.write(std::move(owned));
    if (c.after) {
      copied.write("end");
      shared.write("end");
    }
    EXPECT_EQ(shared.head({}, kNow), copied.head({}, kNow));
    bool inPlace = false;
    for (const ResponseWriter::Piece& piece : shared.bodyPieces()) {
      inPlace = inPlace || (piece.bytes.data() >= start && piece.bytes.data() < start + c.size);
      if (!piece.sealed) continue;
      // Measured from the start of the text with its ending, because the last piece may run on
      // past the text into that ending. The same offset must then find the same bytes in the file.
      const auto offset = piece.bytes.data() - piece.sealed->withChunkedEnd().data();
      std::string inFile(piece.bytes.size(), '\0');
      ASSERT_EQ(::pread(piece.sealed->file(), inFile.data(), inFile.size(), offset),
                static_cast<ssize_t>(inFile.size()));
      EXPECT_EQ(inFile, piece.bytes);
    }
    EXPECT_EQ(inPlace, c.sentInPlace);
    // The pieces were already read above; asking again is fine, since finish() does its work once.
    EXPECT_EQ(shared.body(), copied.body());
    // The ending travels with the body only when nothing follows it.
    const bool endInFile = !shared.bodyPieces().empty() && shared.bodyPieces().back().sealed &&
                           shared.bodyPieces().back().bytes.ends_with(kChunkedEnd);
    // HTTP/1.0 bodies have no chunked ending, so only version 1.1 rows can carry it.
    EXPECT_EQ(endInFile, c.sentInPlace && !c.after && c.minor == 1);
  }
}

// The shared body's file can't be changed by whoever holds its descriptor.
TEST(SharedBody, FileIsSealed) {
  SharedBody body("page");
  ASSERT_GE(body.file(), 0);
  EXPECT_EQ(::pwrite(body.file(), "x", 1, 0), -1);
  EXPECT_EQ(::ftruncate(body.file(), 0), -1);
  // Text and ending are still whole after both refused changes, which matters because many
  // responses may be sent from one body.
  EXPECT_EQ(body.withChunkedEnd(), std::string("page") + std::string(kChunkedEnd));
}

}  // namespace
}  // namespace http
