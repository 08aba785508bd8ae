// Reading the bytes a response put on the wire, and the server's log lines, in tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The value of the head's first `name` field (exact case); empty when absent.
std::string fieldValue(std::string_view response, std::string_view name);

// The status line without its CRLF.
std::string statusLine(std::string_view response);

// The body after the head, with chunked framing removed.
std::string bodyOf(std::string_view response);

// The response with its Date value replaced by "<date>", for exact comparisons.
std::string maskDate(std::string response);

// The messages of log lines ("YYYY/MM/DD hh:mm:ss message"), each checked for its
// date and time header.
std::vector<std::string> logMessages(std::string_view log);

}  // namespace testsupport
