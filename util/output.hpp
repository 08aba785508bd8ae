// Console lines (standard output) and log lines (standard error).
//
// A line is its operands joined by single spaces, then a newline, written to its
// stream in one write(2). Log lines carry the header "YYYY/MM/DD HH:MM:SS " in the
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
std::string joinOperands(std::initializer_list<std::string_view> operands);

// "YYYY/MM/DD HH:MM:SS " for t in the local time zone.
std::string logHeader(std::time_t t);

// A log line as written: header, message, and a newline unless the message
// already ends in one.
std::string formatLogLine(std::time_t t, std::string_view message);

void ConsoleLine(std::initializer_list<std::string_view> operands);
void LogLine(std::initializer_list<std::string_view> operands);

// Where the lines go; tests point them at pipes or files. Defaults: 1 and 2.
void setOutputFds(int consoleFd, int logFd);

}  // namespace util
