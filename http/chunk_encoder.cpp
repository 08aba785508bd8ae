/*
 * Formats the hex line that opens a chunk.
 */
#include "http/chunk_encoder.hpp"

#include <charconv>

namespace http {

void appendChunkSizeLine(std::string& out, std::size_t size) {
  // Two digits for each byte of size_t, so to_chars can't run out of room.
  char hex[2 * sizeof size];
  const auto end = std::to_chars(hex, hex + sizeof hex, size, 16).ptr;
  out.append(hex, end).append("\r\n");
}

}  // namespace http
