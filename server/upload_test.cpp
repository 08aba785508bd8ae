// The upload handler: most cases call it straight, without sockets, with the
// request built in memory; a few go through the real HTTP layer, in-process on an
// ephemeral port. Each runs in a fresh working directory with console and log
// lines captured in files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/receive.hpp"
#include "server/server.hpp"
#include "server/tree.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/handler_call.hpp"
#include "tests/support/in_process_server.hpp"
#include "tests/support/multipart.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/reply.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using testsupport::bodyOf;
using testsupport::field;
using testsupport::fieldValue;
using testsupport::file;
using testsupport::kEcho;
using testsupport::multipart;
using testsupport::Part;
using testsupport::RawClient;
using testsupport::readFile;
using testsupport::writeFile;

// The boundary B has to match the delimiter lines that multipart() writes between parts, or the
// parser would find no part in the bodies built here.
const std::string kMultipart = "multipart/form-data; boundary=B";

// The handler called straight: the reply is the bytes the connection would send.
class UploadTest : public testsupport::WorkingDirTest {
 protected:
  // Builds the request in memory and hands it to uploadHandler(). An empty contentType leaves the
  // header out altogether instead of sending it with an empty value, which is how the cases
  // without a Content-Type are made.
  std::string request(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& contentType = kMultipart) {
    testsupport::HandlerRequest r{.method = method, .target = target, .body = body};
    if (!contentType.empty()) r.fields.emplace_back("Content-Type", contentType);
    return testsupport::callHandler(uploadHandler(), std::move(r));
  }
  std::string post(const std::string& body, const std::string& target = "/upload") {
    return request("POST", target, body);
  }
};

// The same through a real socket and the connection loop.
class UploadOverHttpTest : public testsupport::InProcessServerTest {
 protected:
  // Sends one request on a new connection and returns the whole reply.
  std::string request(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& contentType = kMultipart) {
    RawClient c(port());
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
    // The length is taken from the body as given, so a body with CRLF or NUL bytes inside is
    // framed correctly.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    c.send(head);
    c.send(body);
    // A reply to HEAD announces a Content-Length but carries no body, so the reader has to be told
    // not to wait for those bytes.
    return c.readResponse(method == "HEAD");
  }
  std::string post(const std::string& body) { return request("POST", "/upload", body); }
};

using Lines = std::vector<std::string>;

// The file data holds a CRLF of its own. Only a CRLF followed by the boundary delimiter ends a
// part, so the line break must come through into the stored file.
TEST_F(UploadOverHttpTest, CompleteUpload) {
  std::string reply = post(multipart(
      {field("relativePath", "docs"), field("filename", "a.txt"), file("hello\r\nworld")}));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(fieldValue(reply, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bodyOf(reply), kEcho);
  EXPECT_EQ(console(), "method: POST\n");
  EXPECT_EQ(log(), (Lines{"relative path is docs", "file name is a.txt",
                          "Target file path = ./test/docs/a.txt"}));
  EXPECT_EQ(readFile("test/docs/a.txt"), "hello\r\nworld");
  EXPECT_TRUE(tmpEmpty());
}

// A request without a usable file part is still answered 200, but with an empty body in place of
// the echo. The reason shows only on the console, one line for each case.
TEST_F(UploadTest, RequestsThatFindNoFilePart) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string wantConsole;
  } cases[] = {
      {"no body", "", "", "request Content-Type isn't multipart/form-data"},
      {"urlencoded", "application/x-www-form-urlencoded", "relativePath=x",
       "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"no uploadfile part", "multipart/form-data; boundary=B",
       multipart({field("relativePath", "d")}), "http: no such file"},
      {"uploadfile without a file name", "multipart/form-data; boundary=B",
       multipart({field("uploadfile", "text")}), "http: no such file"},
      {"empty multipart body", "multipart/form-data; boundary=B", "", "multipart: NextPart: EOF"},
  };
  // All cases share one console capture, which is emptied before each request because the expected
  // text is compared whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::ftruncate(consoleFd_, 0);
    std::string reply = request("POST", "/upload", c.body, c.contentType);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(fieldValue(reply, "Content-Length"), "0");
    EXPECT_EQ(console(), "method: POST\n" + c.wantConsole + "\n");
  }
  // Checked once after the loop: none of the cases may have created even the storage root.
  EXPECT_FALSE(fs::exists("test"));
}

// The body is empty, so both values are empty and the log lines end in the space after "is". There
// is no "Target file path" line, since no file part was found to store.
TEST_F(UploadTest, EmptyValuesStillGetTheirSpace) {
  post("", "/upload");
  EXPECT_EQ(log(), (Lines{"relative path is ", "file name is "}));
}

// Both names are given twice with different values, so the stored path shows which source was used
// for the directory and which for the file name.
TEST_F(UploadTest, QueryValuesWinOverBodyFields) {
  post(multipart({field("relativePath", "body"), field("filename", "body.txt"), file("q")}),
       "/upload?relativePath=query&filename=q.txt");
  EXPECT_EQ(readFile("test/query/q.txt"), "q");
  EXPECT_FALSE(fs::exists("test/body"));
}

TEST_F(UploadTest, OnlyTheFirstFilePartIsStored) {
  post(multipart({field("filename", "f"), file("first"), file("second")}));
  EXPECT_EQ(readFile("test/f"), "first");
}

// The existence check is an ASSERT because fs::file_size throws when the file is missing.
TEST_F(UploadTest, EmptyPartMakesAnEmptyFile) {
  post(multipart({field("filename", "empty"), file("")}));
  ASSERT_TRUE(fs::exists("test/empty"));
  EXPECT_EQ(fs::file_size("test/empty"), 0u);
}

// With no filename the target path ends in a slash, so opening it fails as a directory. The
// directory is made before the open, which is why test/docs remains afterwards. A failed open is
// reported on the console, while a failed mkdir goes to the log.
TEST_F(UploadTest, MissingFilenameFailsTheOpenAfterTheEcho) {
  std::string reply = post(multipart({field("relativePath", "docs"), file("x")}));
  EXPECT_EQ(bodyOf(reply), kEcho);
  EXPECT_EQ(console(), "method: POST\nopen ./test/docs/: is a directory\n");
  EXPECT_EQ(log().back(), "Target file path = ./test/docs/");
  EXPECT_TRUE(fs::is_directory("test/docs"));
}

// A regular file sits where a directory is needed. The error names ./test/file, the step that
// could not be passed, and not the full file/sub path.
TEST_F(UploadTest, DirectoryInTheWayIsLogged) {
  fs::create_directories("test");
  writeFile("test/file", "x");
  std::string reply =
      post(multipart({field("relativePath", "file/sub"), field("filename", "a"), file("x")}));
  EXPECT_EQ(bodyOf(reply), kEcho);
  EXPECT_EQ(log().back(), "mkdir ./test/file: not a directory");
  EXPECT_EQ(console(), "method: POST\n");
}

// What counts is the depth below the root while walking the joined path. In a/../../x it goes 1,
// 0, -1 and so leaves the root, although the path starts with a plain name. Some cases put the
// escape in filename alone, so checking relativePath by itself would not be enough.
TEST_F(UploadTest, PathsOutsideTheRootAreRefused) {
  struct Case {
    const char* relativePath;
    const char* filename;
  } cases[] = {
      {"..", "x"},     {"../x", "y"},           {"a/../../x", "y"}, {"", "../../x"},
      {"./../x", "y"}, {"a/b/../../../x", "y"}, {"", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relativePath) + " | " + c.filename);
    ::ftruncate(consoleFd_, 0);
    std::string reply = post(multipart(
        {field("relativePath", c.relativePath), field("filename", c.filename), file("evil")}));
    // A refused upload still gets the full echo as its body; the refusal itself shows on the
    // console.
    EXPECT_EQ(bodyOf(reply), kEcho);
    EXPECT_EQ(console(), "method: POST\n" + std::string(kOutsideRootRefusal) + "\n");
  }
  // Nothing was made anywhere: not the root, not beside it.
  EXPECT_FALSE(fs::exists("test"));
  // Seen from ./test, a relativePath of .. with filename x means ./x in the working directory, so
  // an escape would show up here.
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(fs::exists("y"));
}

// For a/../b the depth goes 1, 0, 1 and never drops below the root, so the path is accepted. The
// log shows it as sent, not normalised, and the file ends up in test/b.
TEST_F(UploadTest, DotDotThatStaysInsideIsUsedUnchanged) {
  post(multipart({field("relativePath", "a/../b"), field("filename", "f"), file("in")}));
  EXPECT_EQ(log().back(), "Target file path = ./test/a/../b/f");
  EXPECT_EQ(readFile("test/b/f"), "in");
}

TEST_F(UploadTest, NulBytesNeverReachTheFileSystemCutShort) {
  // The explicit length 3 keeps the bytes after the NUL; built from the plain literal, the string
  // would stop at "a". The double slash in the message comes from the empty relativePath.
  post(multipart({field("filename", std::string("a\0b", 3)), file("x")}));
  // The console shows the NUL as an escape.
  EXPECT_EQ(console(), "method: POST\nopen ./test//a\\x00b: invalid argument\n");
  // A name cut at the NUL would have created this file.
  EXPECT_FALSE(fs::exists("test/a"));
}

// Nothing of the longer first version may remain after the replacement, and the mode set in
// between must outlast it.
TEST_F(UploadTest, ShorterUploadReplacesALongerFileAndKeepsItsMode) {
  post(multipart({field("filename", "f"), file("a much longer first version")}));
  // 0604 is a mode a newly created file would not get under a usual umask, so finding it later
  // shows it was carried over.
  fs::permissions("test/f", fs::perms(0604));
  post(multipart({field("filename", "f"), file("short")}));
  EXPECT_EQ(readFile("test/f"), "short");
  EXPECT_EQ(testsupport::modeOf("test/f"), 0604u);
  // One entry means that no temporary file was left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator("test"), fs::directory_iterator{}), 1);
}

// =C3=A9 decodes to the two bytes of one UTF-8 character, and the = at the line end is a soft
// break that vanishes with its CRLF, giving "caf\xC3\xA9 soft". The echo leaves out the
// Content-Transfer-Encoding header the client sent.
TEST_F(UploadTest, QuotedPrintablePartIsStoredDecoded) {
  Part qp{
      "Content-Disposition: form-data; name=\"uploadfile\"; filename=\"q.txt\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n",
      "caf=C3=A9 =\r\nsoft"};
  std::string reply = post(multipart({field("filename", "q"), qp}));
  EXPECT_EQ(readFile("test/q"), "caf\xC3\xA9 soft");
  EXPECT_EQ(bodyOf(reply),
            "map[Content-Disposition:[form-data; name=\"uploadfile\"; filename=\"q.txt\"]]");
}

// The second size is 5,242,877 bytes, three fewer than the first, so a tail left over from the
// replaced file would show as a wrong size.
TEST_F(UploadTest, LargeUploadsAreStoredWhole) {
  // 5 MiB stays within the memory allowance (held in an unnamed file), the second
  // time replacing the first; 32 MiB + 1 is spooled to a named temp file and moved
  // into place.
  for (std::size_t size : {std::size_t{5} << 20, (std::size_t{5} << 20) - 3,
                           static_cast<std::size_t>(kMaxMemory) + 1}) {
    SCOPED_TRACE(size);
    std::string big(size, 'z');
    // Marks the start of each 4096-byte block. The letter moves on by 14 each time (a, o, c, q),
    // so a lost or shifted block changes the content and not just the length.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
    post(multipart({field("filename", "big"), file(big)}));
    std::string stored = readFile("test/big");
    EXPECT_EQ(stored.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(stored == big);
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST_F(UploadOverHttpTest, ClientVanishingMidUploadLeavesNothingBehind) {
  post(multipart({field("filename", "keep"), file("old content")}));
  // With the last 1 MiB held back, about 39 MiB are sent, which is still above the 32 MiB kept in
  // memory.
  std::string body = multipart({field("filename", "keep"), file(std::string(40 << 20, 'v'))});
  {
    RawClient c(port());
    c.send(
        "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    c.send(std::string_view(body).substr(0, body.size() - (1 << 20)));  // past the spool point
  }                                                                     // gone without the rest
  // The failed parse is reported once the server notices, and cleans up at once.
  testsupport::eventually([this] { return console().find("unexpected EOF") != std::string::npos; });
  // The first "method: POST" belongs to the upload that stored the old content, the second to the
  // one cut off.
  EXPECT_EQ(console(), "method: POST\nmethod: POST\nunexpected EOF\n");
  EXPECT_TRUE(tmpEmpty());
  EXPECT_EQ(readFile("test/keep"), "old content");
  EXPECT_EQ(std::distance(fs::directory_iterator("test"), fs::directory_iterator{}), 1);
}

// HEAD stores the file just as POST does, and its Content-Length is that of the echo it leaves
// out. Method names are case-sensitive, so "get" is not served the page but treated as an upload,
// here one without a Content-Type.
TEST_F(UploadOverHttpTest, HeadAndOtherMethodsTakeTheUploadBranch) {
  std::string head =
      request("HEAD", "/upload", multipart({field("filename", "h"), file("via head")}));
  EXPECT_EQ(fieldValue(head, "Content-Length"), std::to_string(kEcho.size()));
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  EXPECT_EQ(readFile("test/h"), "via head");
  request("get", "/upload", "", "");
  EXPECT_EQ(console(),
            "method: HEAD\nmethod: get\nrequest Content-Type isn't multipart/form-data\n");
}

// What the tests above read from callHandler is what a client gets: for each
// kind of reply, the same bytes (but the date) as through the connection.
TEST_F(UploadOverHttpTest, HandlerCallGivesTheBytesTheConnectionSends) {
  // A token in the page could differ between the two calls, and the replies could then not be
  // compared byte for byte.
  writeFile("upload.gtpl", "a page without a token");
  const std::string stored = multipart({field("filename", "f"), file("bytes")});
  const std::string longEcho =  // flushed before the handler ends: chunked
      multipart({field("filename", "g"), file("bytes", {.filename = std::string(3000, 'L')})});
  struct Case {
    const char* name;
    std::string method, target, body, contentType;
  } cases[] = {
      {"stored", "POST", "/upload", stored, kMultipart},
      {"no file part", "POST", "/upload", "", ""},
      {"outside the root", "POST", "/upload?relativePath=..", stored, kMultipart},
      {"the page", "GET", "/upload", "", ""},
      {"HEAD", "HEAD", "/upload", stored, kMultipart},
      {"a long echo", "PUT", "/upload", longEcho, kMultipart},
  };
  // Each case runs twice in the same working directory, first by direct call and then over the
  // socket, so the second upload replaces the file the first one stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HandlerRequest call{.method = c.method, .target = c.target, .body = c.body};
    if (!c.contentType.empty()) call.fields.emplace_back("Content-Type", c.contentType);
    const std::string direct = testsupport::callHandler(uploadHandler(), std::move(call));
    EXPECT_EQ(testsupport::maskDate(direct),
              testsupport::maskDate(request(c.method, c.target, c.body, c.contentType)));
  }
  EXPECT_EQ(readFile("test/f"), "bytes");
}

TEST_F(UploadTest, PageFromTheTemplateFile) {
  writeFile("upload.gtpl", "<html><input name=\"token\" value=\"{{.}}\"></html>");
  std::string reply = request("GET", "/upload", "", "");
  EXPECT_EQ(fieldValue(reply, "Content-Type"), "text/html; charset=utf-8");
  std::string body = bodyOf(reply);
  // The template with an empty value, plus 32 characters for the token, gives the exact page
  // length. The 7 below skips value=" to reach the token's first character.
  ASSERT_EQ(body.size(), std::string("<html><input name=\"token\" value=\"\"></html>").size() + 32);
  std::string token = body.substr(body.find("value=\"") + 7, 32);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(console(), "method: GET\n");

  // An edit shows with the next request; an empty template gives an empty page.
  writeFile("upload.gtpl", "plain page");
  EXPECT_EQ(bodyOf(request("GET", "/upload", "", "")), "plain page");
  writeFile("upload.gtpl", "");
  std::string empty = request("GET", "/upload", "", "");
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(fieldValue(empty, "Content-Length"), "0");
}

// The working directory starts without upload.gtpl, so the first request fails at opening it. The
// second fails at parsing, because the action opened by {{ is closed by a single brace.
TEST_F(UploadTest, MissingOrBrokenTemplateIsLoggedAndServingGoesOn) {
  std::string reply = request("GET", "/upload", "", "");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_EQ(log(), (Lines{"open upload.gtpl: no such file or directory"}));

  writeFile("upload.gtpl", "{{.}");
  reply = request("GET", "/upload", "", "");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_EQ(log().back(), "template: upload.gtpl:1: bad character U+007D '}'");

  // An upload does not need the template, and the two failures before it must not affect later
  // requests.
  post(multipart({field("filename", "after"), file("still served")}));
  EXPECT_EQ(readFile("test/after"), "still served");
}

}  // namespace
}  // namespace server
