/*
 * Runs the decoder over whole and split input and compares data, bytes consumed, end and fault.
 * The local decode() helper plays a reader with a small buffer: it feeds pieces, keeps what was
 * not consumed and offers it again. The framing table checks each case in one piece first, then
 * demands the same result from other splits. Separate tests cover long extensions, the trailer
 * limit and data taken past the decoder.
 */
#include "http/chunk_decoder.hpp"

#include <gtest/gtest.h>

#include "http/head_reader.hpp"

namespace http {
namespace {

struct Decoded {
  std::string data;
  std::size_t consumed = 0;
  bool done = false;
  ChunkDecoder::Fault fault = ChunkDecoder::Fault::None;
  // Compares all four fields, so a split run must also consume the same number of bytes.
  bool operator==(const Decoded&) const = default;
};

// Feeds `in` in pieces of `piece` bytes into an output of `out` bytes at a time.
Decoded decode(std::string_view in, std::size_t piece, std::size_t out) {
  ChunkDecoder d;
  Decoded r;
  std::string buf(out, '\0');
  std::string pending;
  std::size_t fed = 0;
  // `piece` and `out` must be above 0: without input or room for data the loop would make no
  // progress.
  while (!d.done() && d.fault() == ChunkDecoder::Fault::None) {
    if (pending.empty()) {
      if (fed == in.size()) break;
      // substr shortens the last piece to what is left.
      pending = std::string(in.substr(fed, piece));
      fed += pending.size();
    }
    auto step = d.decode(pending, buf);
    r.data.append(buf.data(), step.produced);
    r.consumed += step.consumed;
    // When the output fills up, the rest of the piece stays and goes in again on the next turn.
    pending.erase(0, step.consumed);
  }
  r.done = d.done();
  r.fault = d.fault();
  return r;
}

TEST(ChunkDecoder, Framing) {
  using F = ChunkDecoder::Fault;
  struct Case {
    const char* name;
    std::string in;
    std::string data;
    bool done;
    // Rows that expect no fault leave this out.
    F fault = F::None;
  } cases[] = {
      {"two chunks", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", "abcdefg", true},
      {"hex sizes of either case", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       "01234567890123456789", true},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc", true},
      {"extensions are skipped", "3;name=value;x=\"q s\"\r\nabc\r\n0;last\r\n\r\n", "abc", true},
      {"white space before an extension", "3 \t;x\r\nabc\r\n0\r\n\r\n", "abc", true},
      {"trailers are dropped", "3\r\nabc\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", "abc", true},
      {"unfinished", "3\r\nab", "ab", false},
      {"unfinished trailers", "0\r\nX-T: 1\r\n", "", false},
      {"no size", "\r\nabc\r\n", "", false, F::Malformed},
      {"not hex", "zz\r\nabc\r\n", "", false, F::Malformed},
      {"negative", "-1\r\nabc\r\n", "", false, F::Malformed},
      {"too big for any integer", "ffffffffffffffffffff\r\n", "", false, F::Malformed},
      {"control byte in an extension", "10;\x01\r\nabc\r\n", "", false, F::Malformed},
      {"bare LF after the size", "3\nabc\r\n0\r\n\r\n", "", false, F::Malformed},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "abc", false, F::Malformed},
      {"control byte in a trailer", "0\r\nX: \x02\r\n\r\n", "", false, F::Malformed},
      {"bytes after the end stay unread", "0\r\n\r\nGET", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output is larger than any row's data, so one call settles the case.
    const Decoded whole = decode(c.in, c.in.size(), 1 << 16);
    EXPECT_EQ(whole.data, c.data);
    EXPECT_EQ(whole.done, c.done);
    EXPECT_EQ(whole.fault, c.fault);
    // Split input, small output: the same outcome, byte for byte.
    for (std::size_t piece : {1, 2, 5}) {
      // A piece of 1 puts a call boundary between every two bytes, such as inside a CRLF; an
      // output of 1 makes data stop and resume at each byte.
      for (std::size_t out : {1, 3}) EXPECT_EQ(decode(c.in, piece, out), whole);
    }
  }
  // The last chunk and its CRLF take 5 bytes; "GET" is not consumed.
  EXPECT_EQ(decode("0\r\n\r\nGET", 100, 10).consumed, 5u);
}

TEST(ChunkDecoder, LongExtensionIsNotHeld) {
  // Extension bytes pass through without being kept: the decoder's size stays
  // what it is while many megabytes go by.
  ChunkDecoder d;
  char out[8];
  ASSERT_EQ(d.decode("5;", out).consumed, 2u);
  const std::string ext(1 << 20, 'e');
  // 64 rounds of 1 MiB, each consumed whole although nothing is produced.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(d.decode(ext, out).consumed, ext.size());
  auto step = d.decode("\r\nhello\r\n0\r\n\r\n", out);
  EXPECT_EQ(std::string(out, step.produced), "hello");
  EXPECT_TRUE(d.done());
  // The bound leaves no room for an extension buffer inside the object.
  static_assert(sizeof(ChunkDecoder) <= 64);
}

TEST(ChunkDecoder, TrailersCappedAtTheHeadLimit) {
  // The 3 is "X: " and the 4 is two CRLFs. For a total of 20 there are 13 filler bytes: 3 + 13 + 2
  // for the line, then 2 for the final CRLF.
  auto trailers = [](std::size_t total) {
    // The last chunk, then a trailer section of `total` bytes: one line and the final CRLF.
    std::string line = "X: " + std::string(total - 3 - 4, 't') + "\r\n";
    // The leading "0" line is read before the trailer states begin, so it doesn't count towards
    // the total.
    return "0\r\n" + line + "\r\n";
  };
  ChunkDecoder atLimit;
  char out[8];
  std::string in = trailers(kMaxHeadBytes);
  atLimit.decode(in, out);
  // Reaching the limit exactly is accepted; only a count above it fails.
  EXPECT_TRUE(atLimit.done());
  ChunkDecoder over;
  in = trailers(kMaxHeadBytes + 1);
  over.decode(in, out);
  // The one byte too many is the LF of the final CRLF.
  EXPECT_EQ(over.fault(), ChunkDecoder::Fault::TrailersTooLarge);
}

TEST(ChunkDecoder, DataTakenStraightFromTheSource) {
  ChunkDecoder d;
  char out[4];
  // The size line alone leaves the decoder waiting for data.
  d.decode("6\r\n", out);
  EXPECT_EQ(d.dataLeft(), 6u);
  d.skipData(6);  // the reader read them itself
  EXPECT_EQ(d.dataLeft(), 0u);
  // Decoding resumes at the CRLF that closes the chunk, as if the decoder had copied the data
  // itself.
  d.decode("\r\n0\r\n\r\n", out);
  EXPECT_TRUE(d.done());
}

}  // namespace
}  // namespace http
