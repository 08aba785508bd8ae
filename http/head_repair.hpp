// Tolerance for heads that the strict HTTP grammar refuses but clients send:
// bare LF line endings, and Content-Length beside chunked coding (the coding
// wins). A refused head is rewritten into the strict form and parsed again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The size of the head at the start of `data` (through its blank line, in CRLF
// or bare LF form), or nullopt when it is not complete yet. Scanning starts at
// `from`, so a caller that appends data need not rescan what it has seen.
std::optional<std::size_t> headEnd(std::string_view data, std::size_t from = 0);

// Given a complete head (as found by headEnd), returns it rewritten (line endings CRLF,
// Content-Length dropped when chunked coding is declared). nullopt when it is strict already.
std::optional<std::string> repairHead(std::string_view head);

// For a head refused for a bad field: true when the offending line has no
// colon at all (a plain 400), false when its name is malformed.
bool fieldLineLacksColon(std::string_view data);

}  // namespace http
