// Replies the server sends on its own, before or instead of any handler, and the
// checks of a request head that lead to them. All pure: bytes in, bytes out.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace http {

// "HTTP/1.1 <status>\r\nContent-Type: text/plain; charset=utf-8\r\nConnection:
// close\r\n\r\n<body>": the shape of every reply to a head the server refuses.
std::string refusalReply(std::string_view status, std::string_view body);
std::string badRequestReply(std::string_view reason = {});  // 400, with ": reason" when given
std::string headTooLargeReply();                            // 431
std::string unsupportedTransferEncodingReply();             // 501
std::string unsupportedVersionReply();                      // 505
std::string expectationFailedReply(std::time_t now);        // 417
std::string asteriskReply(const Request& r, bool bodyTooBig, std::time_t now);  // target "*"

// The checks made on a parsed head before routing, in order: Host, transfer
// coding, Expect. Returns the reply to send before closing, or
// nullopt when the request may go on. `continueExpected` is set when the client
// waits for "100 Continue".
std::optional<std::string> checkHead(const Request& r, std::time_t now, bool& continueExpected);

// Whether a Host value is made only of the bytes a host, port or IP literal may hold.
bool validHost(std::string_view host);

}  // namespace http
