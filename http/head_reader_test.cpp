/*
 * Feeds request heads to HeadReader and compares each outcome, flattened by describe() into one
 * string, with the string a table row wants. Every row runs twice on fresh readers, once through
 * whole() and once through byteByByte(), so it also checks that the way the bytes are split
 * changes nothing. A second test works at the edge of kMaxHeadBytes, where accepted heads are
 * checked only by how their string starts. Wanted refusals are built with the reply functions of
 * early_reply.hpp, so they follow a change of wording there.
 */
#include "http/head_reader.hpp"

#include <gtest/gtest.h>

#include "http/early_reply.hpp"

namespace http {
namespace {

// One line that tells an outcome apart from every other.
std::string describe(const HeadReader::Outcome& o) {
  if (std::holds_alternative<HeadReader::NeedMore>(o)) return "need more";
  if (std::holds_alternative<HeadReader::PeerGone>(o)) return "peer gone";
  // The whole reply goes into the string, so a refusal with the wrong status or reason fails the
  // comparison too.
  if (auto* r = std::get_if<HeadReader::Refuse>(&o)) return "refuse " + r->reply;
  // The other three alternatives have returned by now. A new alternative in Outcome needs its own
  // line above, or std::get throws here.
  const Head& h = std::get<Head>(o);
  std::string out = "head " + std::to_string(h.size) + " " + h.request.method + " " +
                    h.request.target + " 1." + std::to_string(h.request.versionMinor);
  // The length is printed for Kind::Length only, so a value left in it under another kind would go
  // unseen.
  switch (h.framing.kind) {
    case Framing::Kind::Empty:
      out += " empty";
      break;
    case Framing::Kind::Length:
      out += " length " + std::to_string(h.framing.length);
      break;
    case Framing::Kind::Chunked:
      out += " chunked";
      break;
  }
  // Both flags show only when they differ from their defaults: a row without these words also
  // demands closeAfter false and keepAlive true.
  if (h.framing.closeAfter) out += " close-after";
  if (!h.keepAlive) out += " no-keep-alive";
  // Fields appear as the reader hands them on, after repair, while size counts what was sent. The
  // row with a length beside chunked coding wants 66 bytes (17 + 19 + 28 + 2) although its 19-byte
  // Content-Length line is gone from the list.
  for (const auto& [n, v] : h.request.fields) out += " [" + n + ": " + v + "]";
  return out;
}

// A reader remembers how far it has scanned, so each input gets a new one.
HeadReader::Outcome whole(std::string_view in, bool afterPost, bool ended) {
  HeadReader r(afterPost);
  return r.feed(in, ended);
}

// Feeds growing prefixes, one byte more each time, as a slow peer would send them.
HeadReader::Outcome byteByByte(std::string_view in, bool afterPost, bool ended) {
  HeadReader r(afterPost);
  // Starts with an empty feed and stops one byte short: 3 bytes of input give prefixes of 0, 1 and
  // 2 bytes, and the call after the loop passes all 3 along with `ended`.
  for (std::size_t n = 0; n < in.size(); ++n) {
    auto o = r.feed(in.substr(0, n), false);
    // An outcome may come before the input is used up. With "GET" after a 27-byte head, the prefix
    // of 27 already gives the Head and the last 3 bytes are never fed.
    if (!std::holds_alternative<HeadReader::NeedMore>(o)) return o;
  }
  return r.feed(in, ended);
}

TEST(HeadReader, Outcomes) {
  const std::string plain400 = "refuse " + badRequestReply();
  const std::string http505 = "refuse " + unsupportedVersionReply();
  // The two flags come last and default to false, so a row that omits them describes a first
  // request on a connection that is still open. "nothing yet" and "peer gone before a byte" share
  // an empty input and differ only in `ended`.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    bool afterPost = false;
    bool ended = false;
  } cases[] = {
      {"simple", "GET /upload HTTP/1.1\r\nHost: x\r\n\r\n",
       "head 33 GET /upload 1.1 empty [Host: x]"},
      {"bytes after the head are not its own", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET",
       "head 27 GET / 1.1 empty [Host: x]"},
      {"incomplete", "GET /upload HTTP/1.1\r\nHost: x\r\n", "need more"},
      {"nothing yet", "", "need more"},
      {"peer gone before a byte", "", "peer gone", false, true},
      {"peer gone mid-head", "GET /upload HTTP/1.1\r\nHo", plain400, false, true},
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n",
       "head 48 POST / 1.1 length 12 [Host: x] [Content-Length: 12]"},
      {"identical lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n",
       "head 57 POST / 1.1 length 2 [Content-Length: 2] [Content-Length: 2]"},
      {"different lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
       plain400},
      {"length as a list", "POST / HTTP/1.1\r\nContent-Length: 117, 117\r\n\r\n", plain400},
      {"length as a list without space", "POST / HTTP/1.1\r\nContent-Length: 1,1\r\n\r\n",
       plain400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", plain400},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", plain400},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", plain400},
      {"folded length", "POST / HTTP/1.1\r\nContent-Length: 1\r\n 2\r\n\r\n", plain400},
      {"folded coding", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n chunked\r\n\r\n", plain400},
      {"other folded fields are joined", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n",
       "head 30 GET / 1.1 empty [X-A: a b]"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n",
       "head 47 POST / 1.1 chunked [Transfer-Encoding: Chunked]"},
      {"length beside chunked: the coding frames, the connection closes after",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "head 66 POST / 1.1 chunked close-after [Transfer-Encoding: chunked]"},
      {"HTTP/1.0: the coding is ignored, the length frames",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       "head 66 POST / 1.0 length 5 no-keep-alive [Content-Length: 5]"},
      {"HTTP/1.0: a coding alone gives an empty body",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "head 47 POST / 1.0 empty no-keep-alive"},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "head 42 GET / 1.0 empty [Connection: keep-alive]"},
      {"close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       "head 37 GET / 1.1 empty no-keep-alive [Connection: close]"},
      {"HTTP/1.2 is served as 1.x", "GET / HTTP/1.2\r\nHost: x\r\n\r\n",
       "head 27 GET / 1.2 empty [Host: x]"},
      {"HTTP/1.9", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", "head 27 GET / 1.9 empty [Host: x]"},
      {"another major version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", http505},
      {"major version 0", "GET / HTTP/0.9\r\n\r\n", http505},
      {"another major version, refused at its first line", "GET / HTTP/3.0\r\nHo", http505},
      {"bad protocol token", "GET / HTTP/1.x\r\n\r\n", plain400},
      {"two-digit version", "GET / HTTP/10.0\r\n\r\n", plain400},
      {"HTTP/0.9-style line", "GET /upload\r\n\r\n", plain400},
      {"garbage is refused at its first line", "ddddddddddddddddd\r\n--B--\r\n", plain400},
      {"missing part", "GET HTTP/1.1\r\n\r\n", plain400},
      {"doubled space", "GET  /upload HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"method with non-token bytes", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nbadline\r\n\r\n", plain400},
      {"space before the colon", "GET / HTTP/1.1\r\nX-Probe : v\r\n\r\n",
       "refuse " + badRequestReply("invalid header name")},
      {"control byte in a value", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n",
       "refuse " + badRequestReply("invalid header value")},
      {"bare LF endings", "POST / HTTP/1.1\nHost: x\nContent-Length: 2\n\n",
       "head 43 POST / 1.1 length 2 [Host: x] [Content-Length: 2]"},
      {"leading CRLF before the first request", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"stray CRLF after a POST", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "head 29 GET / 1.1 empty [Host: x]", true},
      {"four stray bytes after a POST", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "head 31 GET / 1.1 empty [Host: x]", true},
      {"five stray bytes are too many", "\r\n\r\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", plain400,
       true},
      {"only stray bytes, then the end", "\r\n", "peer gone", true, true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ does not stop the loop, so later rows still
    // run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(whole(c.in, c.afterPost, c.ended)), c.want);
    EXPECT_EQ(describe(byteByByte(c.in, c.afterPost, c.ended)), c.want);
  }
}

TEST(HeadReader, LimitCountsTheBytesAsSent) {
  // Pads one field so that the head has exactly `total` bytes. With CRLF the fixed parts take 23 +
  // 4 bytes, leaving total - 27 for the padding. `total` must be at least as large as the fixed
  // parts, or the unsigned subtraction wraps.
  auto headOfSize = [](std::size_t total, std::string_view eol) {
    std::string start = "GET / HTTP/1.1" + std::string(eol) + "X-Pad: ";
    std::string end = std::string(eol) + std::string(eol);
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  const std::string tooLarge = "refuse " + headTooLargeReply();
  // Both endings are tried because repair lengthens a bare LF head, and that growth must not count
  // against the client.
  for (std::string_view eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol.size() == 1 ? "bare LF" : "CRLF");
    EXPECT_TRUE(describe(whole(headOfSize(kMaxHeadBytes, eol), false, false)).starts_with("head "));
    // One byte over is refused even though the head is complete, so finding the blank line does
    // not excuse its size.
    EXPECT_EQ(describe(whole(headOfSize(kMaxHeadBytes + 1, eol), false, false)), tooLarge);
  }
  // Many short bare-LF lines: the repair makes the head longer than the limit,
  // but what the client sent is within it.
  std::string lines = "GET / HTTP/1.1\n";
  while (lines.size() + 5 < kMaxHeadBytes) lines += "A:b\n";
  // The loop ends at 1052667 bytes: 15 for the request line and 263163 lines of 4. This LF makes
  // 1052668, 4 under the limit, whereas a CR for each ending would add 263165 more.
  lines += "\n";
  EXPECT_TRUE(describe(whole(lines, false, false)).starts_with("head "));
  // No blank line within the limit: refused without waiting for more.
  EXPECT_EQ(
      describe(whole("GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'x'), false, false)),
      tooLarge);
}

}  // namespace
}  // namespace http
