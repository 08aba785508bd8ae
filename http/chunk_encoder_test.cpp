/*
 * Checks the size line against fixed text, then sends whole bodies through the encoder's pieces
 * and back through ChunkDecoder. The encode() helper joins size lines, data and closing bytes in
 * the order a sender would.
 */
#include "http/chunk_encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/chunk_decoder.hpp"

namespace http {
namespace {

// Chunks must not be empty: a size of 0 would read as the last chunk and end the body early.
std::string encode(const std::vector<std::string>& chunks) {
  std::string out;
  for (const std::string& data : chunks) {
    appendChunkSizeLine(out, data.size());
    out.append(data).append(kChunkDataEnd);
  }
  out.append(kLastChunk);
  return out;
}

TEST(ChunkEncoder, SizeLineIsLowerCaseHex) {
  struct Case {
    std::size_t size;
    const char* line;
  } cases[] = {
      {1, "1\r\n"},
      {9, "9\r\n"},
      {10, "a\r\n"},
      {15, "f\r\n"},
      {16, "10\r\n"},
      {2048, "800\r\n"},
      {2049, "801\r\n"},
      {0xabcdef, "abcdef\r\n"},
      {SIZE_MAX, "ffffffffffffffff\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Starts with a byte in place to show that the line is appended, not assigned.
    std::string out = "x";
    appendChunkSizeLine(out, c.size);
    EXPECT_EQ(out, std::string("x") + c.line);
  }
}

// What the encoder frames, the decoder gives back whole, and the body ends
// exactly where the encoding does.
TEST(ChunkEncoder, DecoderTakesItBack) {
  // One body's data looks like the end of a body, which the decoder must pass through because it
  // goes by the size.
  const std::vector<std::vector<std::string>> bodies = {
      {},
      {"a"},
      {std::string(2048, 'x'), std::string(2048, 'y'), std::string(904, 'z')},
      {"\r\n0\r\n\r\n", std::string(70000, '\0')},
  };
  for (const auto& chunks : bodies) {
    SCOPED_TRACE(chunks.size());
    std::string data;
    for (const std::string& c : chunks) data += c;
    const std::string encoded = encode(chunks) + "next request";
    ChunkDecoder d;
    // One byte more than the data, so the output never fills before the closing framing is read.
    std::string out(data.size() + 1, '-');
    auto step = d.decode(encoded, out);
    EXPECT_TRUE(d.done());
    EXPECT_EQ(d.fault(), ChunkDecoder::Fault::None);
    // Decoding must stop right before the bytes of the next request.
    EXPECT_EQ(step.consumed, encoded.size() - std::string_view("next request").size());
    EXPECT_EQ(out.substr(0, step.produced), data);
  }
}

}  // namespace
}  // namespace http
