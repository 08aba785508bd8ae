// Console lines (standard output) and log lines (standard error).
//
// A line is its operands joined by single spaces, then a newline, written to its
// stream in one write(2). Control bytes in the operands are written as escapes, so
// a value from a client can never start a line of its own or reach the operator's
// terminal as a control sequence. Log lines carry the header "YYYY/MM/DD HH:MM:SS " in the
// local time that TZ selects and are written under one process-wide lock, so lines
// of concurrent requests never interleave. Write failures (a closed stream, a
// broken pipe) are ignored: tracing never stops the server.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace util {

// The operands joined by single spaces, with no newline.
std::string JoinOperands(std::initializer_list<std::string_view> operands);

// Bytes below 0x20 other than tab, and 0x7F, as "\n", "\r" or "\xNN" (two
// lowercase hex digits); every other byte unchanged (a backslash included).
std::string EscapeControlBytes(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " for t in the local time zone.
std::string LogHeader(std::time_t t);

// A log line as written: header, the message with its control bytes escaped, and
// a newline.
std::string FormatLogLine(std::time_t t, std::string_view message);

void ConsoleLine(std::initializer_list<std::string_view> operands);
void LogLine(std::initializer_list<std::string_view> operands);

// Where the lines go; tests point them at pipes or files. Defaults: 1 and 2.
void SetOutputFds(int consoleFd, int logFd);

}  // namespace util
