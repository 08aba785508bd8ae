/*
 * Runs literal and generated bodies through MultipartReader into FormBuilder and checks the form,
 * the error text and where the kept file part's bytes are held. One case table runs whole, byte by
 * byte and split at every position against the same expected outcomes, because the way the input
 * is cut must not change the result. The budget tests then go to both sides of the limits on
 * memory, parts, header lines, header bytes and field values. parseBody() is the common path;
 * tests that look at the live FilePart or at the temp directory drive the reader themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "form/form_builder.hpp"
#include "form/multipart_reader.hpp"
#include "tests/support/scratch_dir.hpp"

namespace form {
namespace {

// A plain copy of the kept FilePart, with its content read back, so that whole outcomes can be
// compared with ==.
struct File {
  // Set from the keep argument of parseBody(), not read from the part, so it shows which part was
  // asked for.
  std::string name;
  std::string filename;
  MimeHeader header;
  std::string bytes;
  // True only for a NamedFile; a part in memory or in an unnamed file gives false.
  bool spooled = false;
  bool operator==(const File&) const = default;
};

// What one parse produced. After an error only the text is set, so a row that expects an error
// lists no values or files, even if parts were complete before it.
struct Outcome {
  std::string error;  // empty on success
  Values values;
  std::vector<File> files;  // the kept part, if any
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Outcome.
// It serves failed comparisons as well as the explicit PrintToString() in the split test.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{error=\"" << o.error << "\" values={";
  for (const auto& [k, vs] : o.values) {
    *os << k << ":[";
    // The quotes make an empty value visible, which a field with no content yields.
    for (const auto& v : vs) *os << "\"" << v << "\" ";
    *os << "] ";
  }
  *os << "} files={";
  for (const auto& f : o.files) {
    *os << f.name << "/" << f.filename << " " << (f.spooled ? "spooled" : "memory") << " \""
        << f.bytes << "\" hdr={";
    for (const auto& [k, vs] : f.header) {
      *os << k << ":[";
      // The bar after each value marks where it ends, so trailing blanks can be told apart from
      // the layout.
      for (const auto& v : vs) *os << v << "|";
      *os << "] ";
    }
    *os << "} ";
  }
  *os << "}}";
}

// Feeds body to a reader and builder in the pieces split() gives.
using Splitter = std::function<std::vector<std::string_view>(std::string_view)>;

// Does what a caller would: feeds the pieces in order, stops at the first error without calling
// finish(), and takes the form only after a successful finish(). The boundary is fixed to "B", so
// the bodies here must use "--B". keep names the file part the builder is to return.
Outcome parseBody(std::string_view body, const Splitter& split, std::int64_t maxMemory,
                  std::string keep = "f") {
  MultipartReader reader("B");
  FormBuilder builder({.maxMemory = maxMemory, .filePart = keep});
  Outcome out;
  // The pieces are views into body, which the caller keeps alive for the whole call.
  for (std::string_view piece : split(body)) {
    if (auto r = reader.feed(piece, builder); !r) {
      out.error = r.error().text();
      return out;
    }
  }
  if (auto r = reader.finish(builder); !r) {
    out.error = r.error().text();
    return out;
  }
  MultipartForm form = builder.take();
  out.values = form.values;
  if (form.file) {
    const FilePart& part = *form.file;
    auto bytes = part.contents();
    // A failed read is recorded but doesn't stop the helper; value_or("") below then gives the
    // comparison something to work on.
    EXPECT_TRUE(bytes);
    out.files.push_back({keep, part.filename(), part.header(), bytes.value_or(""),
                         part.held() == FilePart::Held::NamedFile});
    // size() must agree with the bytes read back, wherever the part is held.
    EXPECT_EQ(part.size(), static_cast<std::int64_t>(out.files.back().bytes.size()));
  }
  return out;
}

// An empty body still gives one empty piece, so this also checks that feed() accepts no bytes.
std::vector<std::string_view> whole(std::string_view s) { return {s}; }

// An empty body gives no pieces here, so feed() is never called and finish() alone decides the
// outcome.
std::vector<std::string_view> bytewise(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
  return out;
}

// at may be from 0 to s.size(), and either end gives one empty piece; a larger value would make
// substr() throw.
Splitter splitAt(std::size_t at) {
  return [at](std::string_view s) {
    return std::vector<std::string_view>{s.substr(0, at), s.substr(at)};
  };
}

// Stops right after "name=", so each body chooses its own quoting and adds further parameters
// itself.
const std::string kCd = "Content-Disposition: form-data; name=";

// One body with its expected outcome. The boundary is always "B", to match parseBody().
struct Case {
  std::string name;
  std::string body;
  Outcome want;
  std::string keep = "f";  // the file part the form is built for
};

// The header of a part that sent Content-Disposition and nothing else, with the value as sent and
// not decoded.
MimeHeader cdHeader(std::string value) { return {{"Content-Disposition", {std::move(value)}}}; }

// maxMemory for the table: small, so spooling shows.
constexpr std::int64_t kTableMemory = 16;

std::vector<Case> cases() {
  // With its LF this is 4096 bytes, just what kMaxLineBytes allows. The row over the limit adds
  // two more bytes, so it fails at 4096 bytes without an LF or, when the whole line is there at
  // once, at 4098.
  const std::string longLine(4095, 'p');
  // Used by two rows that keep different parts, as a form returns one file part at a time. The
  // first part's name is joined from "fi" and "le", the second's is q"n after unescaping, and the
  // third has an empty filename, which makes it a plain field in both rows.
  const std::string kDecodedParams =
      "--B\r\nContent-Disposition: FORM-DATA; name*0=fi; name*1=le; "
      "filename*=UTF-8''%e2%82%ac.txt\r\n\r\nE\r\n--B\r\n" +
      kCd + "\"q\\\"n\"; filename=\"C:\\dir\\a.txt\"\r\n\r\nW\r\n--B\r\n" + kCd +
      "plain; filename=\"\"\r\n\r\nP\r\n--B--";
  // Each outcome reads error, values, files; {} means success with an empty form. In the row on
  // shared memory the allowance is 16: u1 takes 10 and leaves 6, u2 needs 10 and takes none, and
  // the 6 bytes of f just fit. The second part named f is not returned, so the first one wins.
  return {
      {"field and file",
       "--B\r\n" + kCd + "\"a\"\r\n\r\nvalue a\r\n--B\r\n" + kCd +
           "\"f\"; filename=\"f.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B--\r\n",
       {"",
        {{"a", {"value a"}}},
        {{"f", "f.txt",
          MimeHeader{{"Content-Disposition", {"form-data; name=\"f\"; filename=\"f.txt\""}},
                     {"Content-Type", {"text/plain"}}},
          "hello", false}}}},
      {"repeated names keep body order",
       "--B\r\n" + kCd + "x\r\n\r\n1\r\n--B\r\n" + kCd + "x\r\n\r\n2\r\n--B\r\n" + kCd +
           "x\r\n\r\n\r\n--B--",
       {"", {{"x", {"1", "2", ""}}}, {}}},
      {"LF mode after a bare LF on the first delimiter",
       "--B\n" + kCd + "a\n\nline1\r\nline2\n--B\n" + kCd + "b\n\nv\n--B--\n",
       {"", {{"a", {"line1\r\nline2"}}, {"b", {"v"}}}, {}}},
      {"CRLF mode: bare LF boundary is content",
       "--B\r\n" + kCd + "a\r\n\r\nx\n--B\r\ny\r\n--B--\r\n",
       {"", {{"a", {"x\n--B\r\ny"}}}, {}}},
      {"preamble, delimiter padding and epilogue",
       "preamble line\r\n--Bnot\r\n--B \t\r\n" + kCd +
           "a\r\n\r\nv\r\n--B-- \t\r\nepilogue\r\n--B\r\njunk",
       {"", {{"a", {"v"}}}, {}}},
      {"dash boundary lookalikes are content",
       "--B\r\n" + kCd + "a\r\n\r\n--Bx\r\n--Bz\r\n--C\r\n--B--",
       {"", {{"a", {"--Bx\r\n--Bz\r\n--C"}}}, {}}},
      {"empty part directly followed by the delimiter",
       "--B\r\n" + kCd + "a\r\n\r\n--B\r\n" + kCd + "b\r\n\r\nv\r\n--B--",
       {"", {{"a", {""}}, {"b", {"v"}}}, {}}},
      {"final boundary as first line", "--B--\r\n", {}},
      {"empty body", "", {"multipart: NextPart: EOF", {}, {}}},
      {"preamble only", "just\r\nlines\r\n", {"multipart: NextPart: EOF", {}, {}}},
      {"ends between parts",
       "--B\r\n" + kCd + "a\r\n\r\nv\r\n--B",
       {"multipart: NextPart: EOF", {}, {}}},
      {"ends inside content", "--B\r\n" + kCd + "a\r\n\r\nval", {"unexpected EOF", {}, {}}},
      {"ends inside empty content", "--B\r\n" + kCd + "a\r\n\r\n", {"unexpected EOF", {}, {}}},
      {"ends after a delimiter line", "--B\r\n", {}},
      {"ends inside a header block keeps earlier parts",
       "--B\r\n" + kCd + "a\r\n\r\nv\r\n--B\r\n" + kCd + "b\r\nX-Y: z",
       {"", {{"a", {"v"}}}, {}}},
      {"bad line after a part",
       "--B\r\n" + kCd + "a\r\n\r\nv\r\n--B  junk\r\n",
       {"multipart: expecting a new Part; got line \"--B  junk\\r\\n\"", {}, {}}},
      {"final lookalike with junk",
       "--B\r\n" + kCd + "a\r\n\r\nv\r\n--B--junk\r\n",
       {"multipart: expecting a new Part; got line \"--B--junk\\r\\n\"", {}, {}}},
      {"bad line straight after an empty part",
       "--B\r\n" + kCd + "a\r\n\r\n--B junk\r\n",
       {"multipart: unexpected line in Next(): \"--B junk\\r\\n\"", {}, {}}},
      {"header line without colon",
       "--B\r\n" + kCd + "a\r\nbadline\r\n\r\nv\r\n--B--",
       {"malformed MIME header line: badline", {}, {}}},
      // A body cut anywhere inside a header block drops that part and keeps the rest.
      {"cut inside a line without colon",
       "--B\r\n" + kCd + "a\r\n\r\nv\r\n--B\r\nbadline",
       {"", {{"a", {"v"}}}, {}}},
      {"cut after a complete line without colon",
       "--B\r\n" + kCd + "a\r\n\r\nv\r\n--B\r\nbadline\r\n",
       {"", {{"a", {"v"}}}, {}}},
      {"cut after the CR of the blank line",
       "--B\r\n" + kCd + "a\r\n\r\nv\r\n--B\r\n" + kCd + "f; filename=x\r\n\r",
       {"", {{"a", {"v"}}}, {}}},
      {"cut inside an initial continuation line", "--B\r\n  X: y", {}},
      {"cut after an empty part's delimiter",
       "--B\r\n" + kCd + "a\r\n\r\n--B\r\n" + kCd + "b",
       {"", {{"a", {""}}}, {}}},
      {"header values keep a trailing CR",
       "--B\r\n" + kCd + "\"f\"; filename=a\r\nX-Cr: v\r\r\nX-Tab: \tw\t \r\n\r\nc\r\n--B--",
       {"",
        {},
        {{"f", "a",
          MimeHeader{{"Content-Disposition", {"form-data; name=\"f\"; filename=a"}},
                     {"X-Cr", {"v\r"}},
                     {"X-Tab", {"w"}}},
          "c", false}}}},
      {"initial header line continues nothing",
       "--B\r\n  X: y\r\n\r\nv\r\n--B--",
       {"malformed MIME header initial line:   X: y", {}, {}}},
      {"header canonical names, continuations, repeats",
       "--B\r\n" + kCd +
           "\"f\"; filename=a\r\nx-my_header: one \r\n\t two\r\nX-MY_HEADER: 3\r\n"
           "X-A : v\r\n: skipped\r\nx-\xc3\xa9: raw\r\n\r\nc\r\n--B--",
       {"",
        {},
        {{"f", "a",
          MimeHeader{{"Content-Disposition", {"form-data; name=\"f\"; filename=a"}},
                     {"X-My_header", {"one two", "3"}},
                     {"X-A ", {"v"}},
                     {"x-\xc3\xa9", {"raw"}}},
          "c", false}}}},
      {"quoted-printable is decoded and its header dropped",
       "--B\r\n" + kCd +
           "\"f\"; filename=q\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "caf=C3=a9 =\r\nsoft  \r\n=3D\r\n--B--",
       {"",
        {},
        {{"f", "q", cdHeader("form-data; name=\"f\"; filename=q"),
          "caf\xc3\xa9 soft\r\n=", false}}}},
      {"other encodings are kept as sent",
       "--B\r\n" + kCd +
           "\"f\"; filename=q\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n"
           "a=3D\r\n--B--",
       {"",
        {},
        {{"f", "q",
          MimeHeader{{"Content-Disposition", {"form-data; name=\"f\"; filename=q"}},
                     {"Content-Transfer-Encoding", {"Quoted-Printable"}}},
          "a=3D", false}}}},
      {"quoted-printable field error",
       "--B\r\n" + kCd + "a\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nx\x01y\r\n--B--",
       {"quotedprintable: invalid unescaped byte 0x01 in body", {}, {}}},
      {"dispositions that skip the part",
       "--B\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n--B\r\n"
       "Content-Disposition: form-data\r\n\r\n2\r\n--B\r\n" +
           kCd + "\"\"\r\n\r\n3\r\n--B\r\n" + kCd + "a; name=b\r\n\r\n4\r\n--B\r\n" + kCd +
           "a; filename\r\n\r\n5\r\n--B\r\n" + kCd +
           "\"a\r\n\r\n6\r\n--B\r\nX: no disposition\r\n\r\n7\r\n--B--",
       {}},
      {"disposition parameters decoded",
       kDecodedParams,
       {"",
        {{"plain", {"P"}}},
        {{"file", "\xe2\x82\xac.txt",
          cdHeader("FORM-DATA; name*0=fi; name*1=le; filename*=UTF-8''%e2%82%ac.txt"), "E",
          false}}},
       "file"},
      {"quoted disposition values unescaped before separators",
       kDecodedParams,
       {"",
        {{"plain", {"P"}}},
        {{"q\"n", "C:\\dir\\a.txt",
          cdHeader("form-data; name=\"q\\\"n\"; filename=\"C:\\dir\\a.txt\""), "W", false}}},
       "q\"n"},
      // Parts nobody can look up take their share of the allowance in body order
      // (u2 is beyond it and takes none), so the kept part lands as it would anyway.
      {"file parts share memory in body order",
       "--B\r\n" + kCd + "u1; filename=1\r\n\r\n0123456789\r\n--B\r\n" + kCd +
           "u2; filename=2\r\n\r\n0123456789\r\n--B\r\n" + kCd +
           "f; filename=3\r\n\r\n012345\r\n--B\r\n" + kCd + "f; filename=4\r\n\r\nlater\r\n--B--",
       {"", {}, {{"f", "3", cdHeader("form-data; name=f; filename=3"), "012345", false}}}},
      {"a part named like the kept one but without a file name is a field",
       "--B\r\n" + kCd + "f\r\n\r\nplain\r\n--B\r\n" + kCd + "f; filename=x\r\n\r\nfile\r\n--B--",
       {"",
        {{"f", {"plain"}}},
        {{"f", "x", cdHeader("form-data; name=f; filename=x"), "file", false}}}},
      {"preamble line at the limit", longLine + "\n--B--", {}},
      {"preamble line over the limit",
       longLine + "pp\n--B--",
       {"multipart: NextPart: buffer full", {}, {}}},
  };
}

class FormMultipartTableTest : public testsupport::TmpdirTest {};

// The plain run, with no cut anywhere: if a row fails here, the fault lies in the parsing itself
// and not in the carrying of state between feeds.
TEST_F(FormMultipartTableTest, WholeBody) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseBody(c.body, whole, kTableMemory, c.keep), c.want);
  }
}

// Puts a cut inside every CR LF and every delimiter, so lines are gathered in line_ and possible
// delimiters in carry_ over many calls.
TEST_F(FormMultipartTableTest, OneByteAtATime) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseBody(c.body, bytewise, kTableMemory, c.keep), c.want);
  }
}

// Two large pieces take paths that single bytes don't, such as a delimiter that begins in the
// held-back tail and ends in a piece with more data after it.
TEST_F(FormMultipartTableTest, SplitAtEveryPosition) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Both ends are included, so an empty first and an empty second piece are tried too. The
    // longest body has 4103 bytes and is thus parsed 4104 times.
    for (std::size_t at = 0; at <= c.body.size(); ++at) {
      const Outcome got = parseBody(c.body, splitAt(at), kTableMemory, c.keep);
      // Compared by hand and stopped at the first bad position; otherwise one broken row could
      // report a failure for each of its positions.
      if (got != c.want) {
        ADD_FAILURE() << "split at " << at << ": " << ::testing::PrintToString(got);
        break;
      }
    }
  }
}

// The constructor has already failed the reader, so the input is not looked at. It is chosen with
// care: "--\r\n" would be a valid delimiter line if an empty boundary were allowed. finish() must
// repeat the stored error rather than report an end of body.
TEST(FormMultipartReaderTest, EmptyBoundaryFailsBeforeReading) {
  MultipartReader reader("");
  FormBuilder builder({.maxMemory = 0, .filePart = "f"});
  auto r = reader.feed("--\r\n", builder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "multipart: boundary is empty");
  EXPECT_EQ(reader.finish(builder).error().text(), "multipart: boundary is empty");
}

// The prefix depends on the state when reading fails. A fresh reader is still looking for a
// boundary line and adds it; one inside content passes the text on unchanged.
TEST(FormMultipartReaderTest, ReadErrorBetweenPartsIsWrapped) {
  MultipartReader reader("B");
  FormBuilder builder({.maxMemory = 0, .filePart = "f"});
  EXPECT_EQ(reader.abort(util::Error("connection reset")).error().text(),
            "multipart: NextPart: connection reset");
  MultipartReader inContent("B");
  // The blank line straight after the delimiter is an empty header block, so "abc" is already
  // content when the read fails.
  ASSERT_TRUE(inContent.feed("--B\r\n\r\nabc", builder));
  EXPECT_EQ(inContent.abort(util::Error("connection reset")).error().text(), "connection reset");
}

// Content arrives as slices of the fed bytes, not accumulated.
TEST(FormMultipartReaderTest, ContentIsHandedOutAsItArrives) {
  // Keeps each partData() call as a separate entry, so the test sees how the content was cut and
  // not just its sum.
  struct Recorder : PartSink {
    std::vector<std::string> data;
    util::Result<void> partBegin(MimeHeader) override { return {}; }
    util::Result<void> partData(std::string_view b) override {
      // A copy is needed, since the view is valid only during the call.
      data.emplace_back(b);
      return {};
    }
    util::Result<void> partEnd() override { return {}; }
  } sink;
  MultipartReader reader("B");
  ASSERT_TRUE(reader.feed("--B\r\n\r\n" + std::string(1000, 'a'), sink));
  // The CR at the end may begin a delimiter, so the reader holds it back and hands out just the
  // 1000 bytes before it.
  ASSERT_TRUE(reader.feed(std::string(1000, 'b') + "\r", sink));
  // Together with the held CR this makes "\r\n--B--", so the CR belongs to the delimiter and never
  // reaches the sink. That is why exactly two entries are expected.
  ASSERT_TRUE(reader.feed("\n--B--", sink));
  ASSERT_TRUE(reader.finish(sink));
  EXPECT_EQ(sink.data, (std::vector<std::string>{std::string(1000, 'a'), std::string(1000, 'b')}));
}

// ---- budgets ----

class FormBudgetTest : public testsupport::TmpdirTest {};

// File parts of the given sizes: all but the last are named u<i> and never used;
// the last is the kept part "f".
std::string filePartBody(const std::vector<std::size_t>& sizes) {
  // Part i is filled with the letter 'a' + i, so content read back from the wrong part would not
  // match. Sizes {90, 20} give u0 with 90 times "a" and f with 20 times "b".
  std::string body;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = i + 1 == sizes.size() ? "f" : "u" + std::to_string(i);
    body += "--B\r\n" + kCd + name + "; filename=n" + std::to_string(i) + "\r\n\r\n" +
            std::string(sizes[i], static_cast<char>('a' + i)) + "\r\n";
  }
  return body + "--B--\r\n";
}

// Cuts the body into 65536-byte pieces, the last one shorter, so that large parts cross their
// limits in the middle of a part and not within a single feed.
std::vector<std::string_view> pieces64k(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size(); i += 65536) out.push_back(s.substr(i, 65536));
  return out;
}

// The parts before the kept one still count against the allowance, but leave no
// temp file: only a kept part beyond the allowance has one.
TEST_F(FormBudgetTest, FilePartPlacementAtTheMemoryEdge) {
  struct Row {
    std::string name;
    std::int64_t maxMemory;
    std::vector<std::size_t> sizes;
    bool spooled;  // the kept (last) part
  };
  // With 100 bytes, {90, 20, 10} goes like this: 90 leaves 10, the 20 don't fit and take nothing,
  // and the last 10 fit exactly. In {60, 41} the unused 60 leave 40, so 41 is one byte too many.
  // An empty part fits even when the allowance is 0.
  const std::vector<Row> rows = {
      {"exactly what is left stays", 100, {100}, false},
      {"one byte more is spooled", 100, {101}, true},
      {"a spooled part uses none", 100, {101, 100}, false},
      {"the second no longer fits", 100, {90, 20}, true},
      {"after one that no longer fitted", 100, {90, 20, 10}, false},
      {"an unused part uses its share", 100, {60, 41}, true},
      {"no memory at all", 0, {1}, true},
      {"an empty part with no memory", 0, {1, 0}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fed whole, a part's size is visible at once; fed bytewise, it shows only as the part grows.
    // The placement must be the same both ways.
    for (const Splitter& split : {Splitter(whole), Splitter(bytewise)}) {
      const std::size_t last = row.sizes.size() - 1;
      MultipartReader reader("B");
      FormBuilder builder({.maxMemory = row.maxMemory, .filePart = "f"});
      const std::string body = filePartBody(row.sizes);
      for (auto piece : split(body)) ASSERT_TRUE(reader.feed(piece, builder));
      ASSERT_TRUE(reader.finish(builder));
      MultipartForm form = builder.take();
      ASSERT_TRUE(form.file);
      EXPECT_EQ(form.file->held() == FilePart::Held::NamedFile, row.spooled);
      // A failed read turns into "?", which no row expects, so it shows up as a mismatch. An empty
      // string would pass for the empty part.
      EXPECT_EQ(form.file->contents().value_or("?"),
                std::string(row.sizes[last], static_cast<char>('a' + last)));
      // Checked while form is alive. The file parts before the kept one must have left nothing
      // behind, even those beyond the allowance.
      EXPECT_EQ(entries().size(), row.spooled ? 1u : 0u);
    }
    // form went out of scope with each pass of the inner loop, and the spool file must be gone
    // with it.
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

TEST_F(FormBudgetTest, LargePartsWithinTheAllowanceTakeLittleMemory) {
  constexpr std::size_t kMiB = 1 << 20;
  // The rows are built around this threshold. If it changes, the sizes and the expected places
  // must be worked out anew.
  static_assert(PartContent::kHeldInMemory == kMiB);
  struct Row {
    std::string name;
    std::vector<std::size_t> sizes;
    FilePart::Held held;  // the kept (last) part
  };
  // Allowance 3 MiB: parts past 1 MiB are held in unnamed files, yet count as in memory.
  const std::vector<Row> rows = {
      {"small stays in memory", {kMiB}, FilePart::Held::Memory},
      {"held but not spooled", {2 * kMiB}, FilePart::Held::UnnamedFile},
      {"the second no longer fits", {2 * kMiB, 2 * kMiB}, FilePart::Held::NamedFile},
      {"over the allowance from an unnamed start", {4 * kMiB}, FilePart::Held::NamedFile},
      {"exactly the allowance", {3 * kMiB}, FilePart::Held::UnnamedFile},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MultipartReader reader("B");
    // With 3 MiB, a first part of 2 MiB leaves 1 MiB even though it sits in a file, so a second
    // part of 2 MiB must be spooled.
    FormBuilder builder({.maxMemory = 3 * kMiB, .filePart = "f"});
    const std::string body = filePartBody(row.sizes);
    for (auto piece : pieces64k(body)) ASSERT_TRUE(reader.feed(piece, builder));
    ASSERT_TRUE(reader.finish(builder));
    MultipartForm form = builder.take();
    ASSERT_TRUE(form.file);
    const std::size_t last = row.sizes.size() - 1;
    EXPECT_EQ(form.file->held(), row.held);
    // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of content.
    EXPECT_TRUE(form.file->contents().value_or("?") ==
                std::string(row.sizes[last], static_cast<char>('a' + last)));
    // Only a spooled part has a name in the temp directory.
    EXPECT_EQ(entries().size(), row.held == FilePart::Held::NamedFile ? 1u : 0u);
  }
}

// The server-wide budget: once other requests hold it, a small part within the
// allowance goes to an unnamed file at once; what a part held comes back when the
// part goes away.
TEST_F(FormBudgetTest, RamBudgetIsSharedAcrossForms) {
  // Declared before the forms, so it is destroyed after them: a part gives its share back when it
  // goes away and needs the budget to be still there.
  MemoryBudget ram(100);
  // The reader and the builder end with each call, while the share taken from ram stays with the
  // returned form. The allowance of 1 MiB is far above the sizes used, so only ram decides the
  // placement.
  auto build = [&](std::size_t size) {
    MultipartReader reader("B");
    FormBuilder builder({.maxMemory = 1 << 20, .filePart = "f", .ram = &ram});
    EXPECT_TRUE(reader.feed(filePartBody({size}), builder));
    EXPECT_TRUE(reader.finish(builder));
    return builder.take();
  };
  MultipartForm first = build(60);
  ASSERT_TRUE(first.file);
  EXPECT_EQ(first.file->held(), FilePart::Held::Memory);
  EXPECT_EQ(ram.left(), 40);
  {
    // 41 bytes don't fit in the 40 left, so the part takes nothing from the budget and the 40 stay
    // free for the next form.
    MultipartForm second = build(41);
    ASSERT_TRUE(second.file);
    EXPECT_EQ(second.file->held(), FilePart::Held::UnnamedFile);
    EXPECT_EQ(second.file->contents().value_or("?"), std::string(41, 'a'));
    EXPECT_EQ(ram.left(), 40);
    MultipartForm third = build(40);
    EXPECT_EQ(third.file->held(), FilePart::Held::Memory);
    EXPECT_EQ(ram.left(), 0);
  }
  // second and third are gone now. Only third had a share, so exactly its 40 bytes are back.
  EXPECT_EQ(ram.left(), 40);
  // Assigning an empty form destroys the old part, which returns the remaining 60 bytes.
  first = {};
  EXPECT_EQ(ram.left(), 100);
  // A part that outgrows the budget midway moves whole and gives its share back.
  MultipartForm grown = build(150);
  EXPECT_EQ(grown.file->held(), FilePart::Held::UnnamedFile);
  EXPECT_EQ(grown.file->contents().value_or("?"), std::string(150, 'a'));
  EXPECT_EQ(ram.left(), 100);
}

// Every part counts (named or not), and header lines and bytes count across the
// whole body, so one request can't hold more than a bounded amount.
TEST_F(FormBudgetTest, PartAndHeaderLimitsOfOneBody) {
  constexpr auto kParts = MultipartReader::kMaxParts;
  // Joins n copies of part and a tail, by default the final boundary. A tail of its own lets a row
  // add one last, different part or a bare delimiter line.
  auto repeat = [](std::size_t n, const std::string& part, const std::string& tail = "--B--\r\n") {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += part;
    return body + tail;
  };
  // Its content is empty: the last CR LF belongs to the delimiter that follows. Without a
  // disposition the form skips it, yet the reader has already counted it at its delimiter line.
  const std::string unnamed = "--B\r\nX: y\r\n\r\n\r\n";
  const std::string named = "--B\r\n" + kCd + "v\r\n\r\nx\r\n";
  // Named "g" while parseBody() keeps "f" by default, so these file parts are parsed and counted
  // but never returned.
  const std::string fileP = "--B\r\n" + kCd + "g; filename=a\r\n\r\nx\r\n";
  // Ten header lines per part; 1,000 of them is the line budget.
  std::string tenLines;
  // Nine lines here and the Content-Disposition line make ten per part.
  for (int i = 0; i < 9; ++i) tenLines += "X-L: v\r\n";
  const std::string lined = "--B\r\n" + kCd + "v\r\n" + tenLines + "\r\n\r\n";
  // 1 MiB header blocks: each fits, eleven of them together don't.
  const std::string bigHeader =
      "--B\r\n" + kCd + "v\r\nX-Big: " + std::string((1 << 20) - 64, 'h') + "\r\n\r\n\r\n";
  struct Row {
    std::string name;
    std::string body;
    std::string error;
  };
  // In the row with one header line more, 999 parts give 9,990 lines and the last part adds 11,
  // which makes 10,001. It has just 1000 parts, so the part limit can't be the cause. Each big
  // header block is 13 bytes short of 1 MiB with its blank line, so ten stay within 10 MiB and
  // eleven don't.
  const std::vector<Row> rows = {
      {"the last part allowed", repeat(kParts, named), ""},
      {"one part more", repeat(kParts + 1, named), "multipart: message too large"},
      {"parts without a name count", repeat(kParts + 1, unnamed), "multipart: message too large"},
      {"unused file parts count", repeat(kParts + 1, fileP), "multipart: message too large"},
      {"a delimiter line past the limit fails even with no part after it",
       repeat(kParts, named, "--B\r\n"), "multipart: message too large"},
      {"header lines at the limit", repeat(kParts, lined), ""},
      {"one header line more",
       repeat(kParts - 1, lined, "--B\r\n" + kCd + "v\r\n" + tenLines + "X: 1\r\n\r\n\r\n--B--"),
       "multipart: message too large"},
      {"ten header blocks of 1 MiB", repeat(10, bigHeader), ""},
      {"eleven header blocks of 1 MiB", repeat(11, bigHeader), "multipart: message too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Run in pieces and whole, as the counters must add up the same across feeds and within one.
    EXPECT_EQ(parseBody(row.body, pieces64k, 0).error, row.error);
    EXPECT_EQ(parseBody(row.body, whole, 0).error, row.error);
  }
}

// No part has a file name, so all of them are plain fields. They share the name "v", which shows
// that repeated values are added up.
std::string fieldBody(const std::vector<std::size_t>& sizes) {
  std::string body;
  for (std::size_t size : sizes)
    body += "--B\r\n" + kCd + "v\r\n\r\n" + std::string(size, 'x') + "\r\n";
  return body + "--B--\r\n";
}

TEST_F(FormBudgetTest, PlainFieldBudget) {
  constexpr std::size_t kBudget = FormBuilder::kMaxValueBytes;
  struct Row {
    std::string name;
    std::vector<std::size_t> sizes;
    std::string error;
  };
  // The budget itself is already too much: kBudget - 1 is the largest total that passes, and an
  // empty value adds nothing to it. The last row needs an even kBudget, as two rounded-down halves
  // of an odd one would end one byte below it.
  const std::vector<Row> rows = {
      {"one byte under passes", {kBudget - 1}, ""},
      {"reaching the budget fails", {kBudget}, "multipart: message too large"},
      {"an empty value after the edge passes", {kBudget - 1, 0}, ""},
      {"any further byte fails", {kBudget - 1, 1}, "multipart: message too large"},
      {"values add up", {kBudget / 2, kBudget / 2}, "multipart: message too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The allowance for file parts is 0 here, so the passing rows also show that plain fields
    // don't draw on it.
    EXPECT_EQ(parseBody(fieldBody(row.sizes), pieces64k, 0).error, row.error);
  }
}

// The file part alone is as large as the total that fails for plain fields, so the parse would
// fail if its bytes were counted there.
TEST_F(FormBudgetTest, FileBytesDoNotCountAgainstTheFieldBudget) {
  const std::string body = "--B\r\n" + kCd + "f; filename=x\r\n\r\n" +
                           std::string(FormBuilder::kMaxValueBytes, 'f') + "\r\n--B\r\n" + kCd +
                           "v\r\n\r\nok\r\n--B--";
  // Keeps "g", which the body doesn't have, so the large part f is read but not returned and only
  // the field remains to compare.
  const Outcome got = parseBody(body, whole, 1 << 30, "g");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.values, (Values{{"v", {"ok"}}}));
}

TEST_F(FormBudgetTest, SpoolFailureFailsTheParse) {
  // Points the temp directory at a path that doesn't exist, so creating the spool file must fail.
  // Five bytes against an allowance of 1 make sure one is needed.
  setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  const Outcome got = parseBody(filePartBody({5}), whole, 1);
  // Only the start and the end of the text are compared, because the rest of the file name isn't
  // known to the test.
  EXPECT_TRUE(got.error.starts_with("open " + dir_ + "/missing/multipart-")) << got.error;
  EXPECT_TRUE(got.error.ends_with(": no such file or directory")) << got.error;
  // Points back at the fixture's directory. The checks above are EXPECT and not ASSERT, so this
  // line is reached even when one of them fails.
  setenv("TMPDIR", dir_.c_str(), 1);
}

}  // namespace
}  // namespace form
