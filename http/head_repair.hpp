// Tolerance for heads that the strict message grammar refuses but clients send,
// or that it reads in a way this server must not: a refused head is rewritten
// into the strict form before the grammar sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The size of the head at the start of `data` (through its blank line, in CRLF
// or bare LF form), or nullopt when it is not complete yet. Scanning starts at
// `from`, so a caller that appends data need not rescan what it has seen.
std::optional<std::size_t> headEnd(std::string_view data, std::size_t from = 0);

// Given a complete head (as found by headEnd) whose request line ends in a
// well-formed "HTTP/1.<digit>", returns it rewritten, or nullopt when it is
// strict already:
//  - line endings become CRLF;
//  - HTTP/1.1 and later: Content-Length lines are dropped when chunked coding is
//    declared (the coding frames the body);
//  - HTTP/1.0: Transfer-Encoding lines are dropped (only a length frames a body);
//  - a minor version above 1 is written as 1 (the grammar knows 1.0 and 1.1).
std::optional<std::string> repairHead(std::string_view head);

}  // namespace http
