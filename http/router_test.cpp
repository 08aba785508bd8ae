/*
 * Checks the router's decisions and the bytes of its own replies without a socket or a running
 * coroutine. The decision table asks one router, which knows a single path, about variants of that
 * path. The reply tests write into a ResponseWriter and flatten it to one string, so a changed
 * header, order or body length fails the comparison.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// The handler is not run here: a decision only has to point at one.
Router uploadRouter() {
  Router r;
  r.handle("/upload", [](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
  return r;
}

TEST(Router, Decisions) {
  using Kind = Router::Decision::Kind;
  // location stays "" in rows that don't redirect, matching the default of Decision::location. The
  // path column is already decoded, so '#' and '?' in it are literal characters and come back as
  // %23 and %3F, while the query is appended unchanged. A cleaned path needs no route of its own:
  // "//upload/" redirects to "/upload/", which is not bound.
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    Kind want;
    const char* location;
  } cases[] = {
      {"GET", "/upload", "", Kind::Handle, ""},
      {"get", "/upload", "x=1", Kind::Handle, ""},
      {"POST", "/upload/", "", Kind::NotFound, ""},
      {"GET", "/uploads", "", Kind::NotFound, ""},
      {"GET", "/", "", Kind::NotFound, ""},
      {"GET", "//upload", "", Kind::Redirect, "/upload"},
      {"GET", "/./upload", "", Kind::Redirect, "/upload"},
      {"GET", "/a/../upload", "", Kind::Redirect, "/upload"},
      {"GET", "/../../upload", "", Kind::Redirect, "/upload"},
      {"GET", "/upload/.", "", Kind::Redirect, "/upload"},
      {"GET", "//upload/", "", Kind::Redirect, "/upload/"},
      {"GET", "//upload", "x=1&y=%20", Kind::Redirect, "/upload?x=1&y=%20"},
      {"GET", "//upload#frag", "", Kind::Redirect, "/upload%23frag"},
      {"GET", "//up lo?ad\"x", "", Kind::Redirect, "/up%20lo%3Fad%22x"},
      {"GET", "", "", Kind::Redirect, "/"},
      {"CONNECT", "//upload", "", Kind::NotFound, ""},
      {"CONNECT", "/upload", "", Kind::Handle, ""},
      {"CONNECT", "", "", Kind::NotFound, ""},
  };
  Router router = uploadRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    auto d = router.decide(c.method, c.path, c.query);
    EXPECT_EQ(d.kind, c.want);
    EXPECT_EQ(d.location, c.location);
    EXPECT_EQ(d.handler != nullptr, c.want == Kind::Handle);
  }
}

std::string render(ResponseWriter& w) {
  w.finish();
  std::string head = w.head({}, 0);
  // Drop the Date line, whose value is not under test here.
  auto d = head.find("Date: ");
  // The count runs from the field name through its CRLF: with "Date: X" at 10 the CRLF is at 17,
  // so 17 + 2 - 10 = 9 characters go.
  head.erase(d, head.find("\r\n", d) + 2 - d);
  return head + w.body();
}

TEST(RouterReplies, NotFound) {
  ResponseWriter w(1, false);
  writeNotFound(w);
  EXPECT_EQ(render(w),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n");
}

// GET gets a link whose '&' is escaped in the HTML but not in Location; the length 54 counts
// "&amp;" as five bytes and both line feeds. HEAD keeps the type without body or length, and POST
// gets an empty body without a type.
TEST(RouterReplies, RedirectByMethod) {
  struct Case {
    const char* method;
    const char* want;
  } cases[] = {
      {"GET",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /upload?x=1&y=2\r\nContent-Length: 54\r\n\r\n"
       "<a href=\"/upload?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {"HEAD",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /upload?x=1&y=2\r\n\r\n"},
      {"POST",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /upload?x=1&y=2\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ResponseWriter w(1, std::string_view(c.method) == "HEAD");
    writeRedirect(w, c.method, "/upload?x=1&y=2");
    EXPECT_EQ(render(w), c.want);
  }
}

}  // namespace
}  // namespace http
