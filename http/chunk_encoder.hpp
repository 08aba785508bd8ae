// The chunked transfer coding, done: the framing a body of unknown length is
// sent with. ChunkDecoder (http/chunk_decoder.hpp) undoes it.
//
// A body is a run of chunks, each its size line, its data and CRLF, then the
// last chunk; no extensions and no trailers are written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// Appends the line that opens a chunk of `size` data bytes (size > 0): the size
// in lower-case hex, then CRLF.
void appendChunkSizeLine(std::string& out, std::size_t size);

// What follows a chunk's data.
inline constexpr std::string_view kChunkDataEnd = "\r\n";
// The last chunk, with no trailers: the body's end.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// What follows the data of a body's last chunk: a body kept with these bytes
// after it can send its last chunk and the end in one piece.
inline constexpr std::string_view kChunkedEnd = "\r\n0\r\n\r\n";
static_assert(kChunkedEnd.substr(0, kChunkDataEnd.size()) == kChunkDataEnd &&
              kChunkedEnd.substr(kChunkDataEnd.size()) == kLastChunk);

}  // namespace http
