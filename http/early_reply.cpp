/*
 * Builds complete replies as strings and decides from a parsed head whether one of them must be
 * sent. checkHead runs the tests and picks the builder; refusals with a text body go through
 * refusalReply, while the 417 and "*" replies write their own head with a Date. The caller passes
 * in the time, so equal input gives equal bytes.
 */
#include "http/early_reply.hpp"

#include <boost/beast/core/string.hpp>

#include "http/date.hpp"
#include "util/ascii.hpp"

namespace http {
namespace {

using boost::beast::iequals;

// Whether a comma-separated list holds `token`, matched without regard to case.
bool hasToken(std::string_view list, std::string_view token) {
  // Takes one element per pass; without a comma, substr(0, npos) is the whole rest. For "foo,
  // 100-continue , bar" the second pass trims the blanks and matches. An empty list holds nothing.
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(util::TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string refusalReply(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  // No Content-Length is sent, so the body ends where the connection closes.
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

std::string badRequestReply(std::string_view reason) {
  std::string text = "400 Bad Request";
  if (!reason.empty()) text.append(": ").append(reason);
  // The same text serves as status line and body, so the reason shows up in both.
  return refusalReply(text, text);
}

std::string headTooLargeReply() {
  return refusalReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
}

std::string unsupportedTransferEncodingReply() {
  return refusalReply("501 Not Implemented", "Unsupported transfer encoding");
}

std::string unsupportedVersionReply() {
  constexpr std::string_view text = "505 HTTP Version Not Supported: unsupported protocol version";
  return refusalReply(text, text);
}

std::string expectationFailedReply(std::time_t now) {
  return "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " + httpDate(now) +
         "\r\nContent-Length: 0\r\n\r\n";
}

std::string asteriskReply(const Request& r, bool bodyTooBig, std::time_t now) {
  const std::string version = r.versionMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  if (r.method == "OPTIONS") {
    std::string out = version + " 200 OK\r\n";
    // An unread body would otherwise be taken for the next request on this connection.
    if (bodyTooBig) out.append("Connection: close\r\n");
    out.append("Content-Length: 0\r\nDate: ").append(httpDate(now)).append("\r\n\r\n");
    return out;
  }
  std::string out = version + " 400 Bad Request\r\n";
  // HTTP/1.0 closes by default, so the header is left out there.
  if (r.versionMinor != 0) out.append("Connection: close\r\n");
  out.append("Date: ").append(httpDate(now)).append("\r\nContent-Length: 0\r\n\r\n");
  return out;
}

// An empty host passes, as the loop never runs. Blanks, control bytes, '/', '@' and bytes above
// 127 are refused.
bool validHost(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case '-':
        case '.':
        case ':':
        case ';':
        case '=':
        case '[':
        case ']':
        case '_':
        case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> checkHead(const Request& r, std::time_t now, bool& continueExpected) {
  // Cleared first, so that every refusal leaves it false.
  continueExpected = false;
  int hosts = 0;
  std::string_view host;
  for (const auto& [name, value] : r.fields) {
    if (iequals(name, "Host")) {
      ++hosts;
      host = value;
    }
  }
  if (hosts > 1) return badRequestReply();
  // HTTP/1.0 may omit Host, but one that is sent still goes through validHost below.
  if (hosts == 0 && r.versionMinor >= 1) return badRequestReply("missing required Host header");
  if (hosts == 1 && !validHost(host)) return badRequestReply("malformed Host header");

  if (r.versionMinor >= 1) {
    int codings = 0;
    bool chunked = false;
    for (const auto& [name, value] : r.fields) {
      if (!iequals(name, "Transfer-Encoding")) continue;
      ++codings;
      // The whole value must be the one word, so "gzip, chunked" is refused, as are two fields
      // that both say chunked.
      chunked = iequals(util::TrimBlanks(value), "chunked");
    }
    if (codings > 1 || (codings == 1 && !chunked)) return unsupportedTransferEncodingReply();

    if (auto expect = r.field("Expect")) {
      // Elements beside 100-continue are ignored; only a list without it gets the 417.
      if (!hasToken(*expect, "100-continue")) return expectationFailedReply(now);
      continueExpected = true;
    }
  }
  return std::nullopt;
}

}  // namespace http
