/*
 * Tests the head checks through a table of requests, and the reply builders against literal bytes.
 * The table compares checkHead's result with what the builders return, so it shows which reply is
 * chosen; the later tests pin the wording, header order and line ends of most of those replies.
 * Times are fixed numbers, which keeps the Date lines constant.
 */
#include "http/early_reply.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// Fills in only what the code under test reads: method, minor version and fields. The target stays
// at its default, since neither checkHead nor asteriskReply looks at it.
Request make(int minor, std::vector<std::pair<std::string, std::string>> fields,
             std::string method = "POST") {
  Request r;
  r.method = std::move(method);
  r.versionMinor = minor;
  r.fields = std::move(fields);
  return r;
}

TEST(CheckHead, Refusals) {
  // The reply without a reason, which sets the two-Hosts case apart from a missing or malformed
  // Host.
  const std::string plain400 = badRequestReply();
  // Each case alters one thing in an otherwise acceptable head, so a failure points at a single
  // check. Cases about codings and expectations carry a valid Host on HTTP/1.1, because the Host
  // checks run first and would hide them.
  struct Case {
    const char* name;
    Request request;
    std::string want;  // empty: no refusal
    bool continueExpected;
  } cases[] = {
      {"ok", make(1, {{"Host", "x"}}), "", false},
      {"empty Host accepted", make(1, {{"Host", ""}}), "", false},
      {"missing Host", make(1, {}), badRequestReply("missing required Host header"), false},
      {"HTTP/1.0 needs no Host", make(0, {}), "", false},
      {"two Hosts", make(1, {{"Host", "a"}, {"host", "a"}}), plain400, false},
      {"malformed Host", make(1, {{"Host", "a b"}}), badRequestReply("malformed Host header"),
       false},
      {"IPv6 literal with port", make(1, {{"Host", "[::1]:8181"}}), "", false},
      {"gzip coding", make(1, {{"Host", "h"}, {"Transfer-Encoding", "gzip"}}),
       unsupportedTransferEncodingReply(), false},
      {"identity coding", make(1, {{"Host", "h"}, {"Transfer-Encoding", "identity"}}),
       unsupportedTransferEncodingReply(), false},
      {"gzip then chunked", make(1, {{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}}),
       unsupportedTransferEncodingReply(), false},
      {"Chunked any case", make(1, {{"Host", "h"}, {"Transfer-Encoding", "Chunked"}}), "", false},
      {"100-continue", make(1, {{"Host", "h"}, {"Expect", "100-Continue"}}), "", true},
      {"100-continue among other expectations",
       make(1, {{"Host", "h"}, {"Expect", "foo, 100-continue , bar"}}), "", true},
      {"100-continue as part of a token", make(1, {{"Host", "h"}, {"Expect", "x100-continue"}}),
       expectationFailedReply(0), false},
      {"100-continue with a parameter", make(1, {{"Host", "h"}, {"Expect", "100-continue;q=1"}}),
       expectationFailedReply(0), false},
      {"other expectation", make(1, {{"Host", "h"}, {"Expect", "200-ok"}}),
       expectationFailedReply(0), false},
      {"Expect ignored on 1.0", make(0, {{"Expect", "200-ok"}}), "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool cont = false;
    // The time 0 matches the expectationFailedReply(0) in the table; any other value would change
    // the Date line and fail those cases.
    auto got = checkHead(c.request, 0, cont);
    // A pass is nullopt, which value_or turns into the empty string the table uses for "no
    // refusal".
    EXPECT_EQ(got.value_or(""), c.want);
    EXPECT_EQ(cont, c.continueExpected);
  }
}

// Written out as literals rather than built with refusalReply, so a change to the shared shape is
// noticed here even though the table above would still agree with itself.
TEST(EarlyReplies, ExactBytes) {
  EXPECT_EQ(badRequestReply("missing required Host header"),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
            "header");
  EXPECT_EQ(headTooLargeReply(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_EQ(unsupportedTransferEncodingReply(),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nUnsupported transfer encoding");
  EXPECT_EQ(expectationFailedReply(1798184220),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: Fri, 25 Dec 2026 "
            "07:37:00 GMT\r\nContent-Length: 0\r\n\r\n");
}

TEST(EarlyReplies, AsteriskTarget) {
  // Ends in its own CRLF. The OPTIONS replies put Date last, so one more "\r\n" closes the head;
  // the 400 replies put it before Content-Length.
  const std::string date = "Date: Fri, 25 Dec 2026 07:37:00 GMT\r\n";
  Request options = make(1, {}, "OPTIONS");
  EXPECT_EQ(asteriskReply(options, false, 1798184220),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + date + "\r\n");
  EXPECT_EQ(asteriskReply(options, true, 1798184220),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + date + "\r\n");
  Request get = make(1, {}, "GET");
  EXPECT_EQ(
      asteriskReply(get, false, 1798184220),
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + date + "Content-Length: 0\r\n\r\n");
  // The same request on HTTP/1.0 is answered with that version and no Connection header.
  Request get10 = make(0, {}, "GET");
  EXPECT_EQ(asteriskReply(get10, false, 1798184220),
            "HTTP/1.0 400 Bad Request\r\n" + date + "Content-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace http
