#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "form/form_builder.hpp"
#include "form/multipart_reader.hpp"
#include "form/temp_dir_test_fixture.hpp"

namespace form {
namespace {

struct FilePart {
  std::string name;
  std::string filename;
  MimeHeader header;
  std::string bytes;
  bool spooled = false;
  bool operator==(const FilePart&) const = default;
};

struct Outcome {
  std::string error;  // empty on success
  Values values;
  std::vector<FilePart> files;  // by name, then body order
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{error=\"" << o.error << "\" values={";
  for (const auto& [k, vs] : o.values) {
    *os << k << ":[";
    for (const auto& v : vs) *os << "\"" << v << "\" ";
    *os << "] ";
  }
  *os << "} files={";
  for (const auto& f : o.files) {
    *os << f.name << "/" << f.filename << " " << (f.spooled ? "spooled" : "memory") << " \""
        << f.bytes << "\" hdr={";
    for (const auto& [k, vs] : f.header) {
      *os << k << ":[";
      for (const auto& v : vs) *os << v << "|";
      *os << "] ";
    }
    *os << "} ";
  }
  *os << "}}";
}

std::string readAll(int fd, std::int64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  const ssize_t n = pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Feeds body to a reader and builder in the pieces split() gives.
using Splitter = std::function<std::vector<std::string_view>(std::string_view)>;

Outcome parseBody(std::string_view body, const Splitter& split, std::int64_t maxMemory,
                  std::string boundary = "B") {
  MultipartReader reader(std::move(boundary));
  FormBuilder builder(maxMemory);
  Outcome out;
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
  for (auto& [name, list] : form.files) {
    for (auto& fh : list) {
      FilePart f{name, fh.filename, fh.header, fh.memory, fh.spooled()};
      if (fh.spool) {
        f.bytes = readAll(fh.spool->fd(), fh.size);
        EXPECT_TRUE(fh.memory.empty());
      }
      EXPECT_EQ(fh.size, static_cast<std::int64_t>(f.bytes.size()));
      out.files.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<std::string_view> whole(std::string_view s) { return {s}; }

std::vector<std::string_view> bytewise(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
  return out;
}

Splitter splitAt(std::size_t at) {
  return [at](std::string_view s) {
    return std::vector<std::string_view>{s.substr(0, at), s.substr(at)};
  };
}

const std::string kCd = "Content-Disposition: form-data; name=";

struct Case {
  std::string name;
  std::string body;
  Outcome want;
};

MimeHeader cdHeader(std::string value) { return {{"Content-Disposition", {std::move(value)}}}; }

// maxMemory for the table: small, so spooling shows.
constexpr std::int64_t kTableMemory = 16;

std::vector<Case> cases() {
  const std::string longLine(4095, 'p');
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
      {"header block cut after a line without colon",
       "--B\r\nbadline",
       {"malformed MIME header line: badline", {}, {}}},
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
       "--B\r\nContent-Disposition: FORM-DATA; name*0=fi; name*1=le; "
       "filename*=UTF-8''%e2%82%ac.txt\r\n\r\nE\r\n--B\r\n" +
           kCd + "\"q\\\"n\"; filename=\"C:\\dir\\a.txt\"\r\n\r\nW\r\n--B\r\n" + kCd +
           "plain; filename=\"\"\r\n\r\nP\r\n--B--",
       {"",
        {{"plain", {"P"}}},
        {{"file", "\xe2\x82\xac.txt",
          cdHeader("FORM-DATA; name*0=fi; name*1=le; filename*=UTF-8''%e2%82%ac.txt"), "E", false},
         {"q\"n", "C:\\dir\\a.txt",
          cdHeader("form-data; name=\"q\\\"n\"; filename=\"C:\\dir\\a.txt\""), "W", false}}}},
      {"file parts share memory in body order",
       "--B\r\n" + kCd + "f; filename=1\r\n\r\n0123456789\r\n--B\r\n" + kCd +
           "f; filename=2\r\n\r\n0123456789\r\n--B\r\n" + kCd +
           "f; filename=3\r\n\r\n012345\r\n--B\r\n" + kCd + "g; filename=4\r\n\r\n\r\n--B--",
       {"",
        {},
        {{"f", "1", cdHeader("form-data; name=f; filename=1"), "0123456789", false},
         {"f", "2", cdHeader("form-data; name=f; filename=2"), "0123456789", true},
         {"f", "3", cdHeader("form-data; name=f; filename=3"), "012345", false},
         {"g", "4", cdHeader("form-data; name=g; filename=4"), "", false}}}},
      {"preamble line at the limit", longLine + "\n--B--", {}},
      {"preamble line over the limit",
       longLine + "pp\n--B--",
       {"multipart: NextPart: buffer full", {}, {}}},
  };
}

class FormMultipartTableTest : public TempDirTest {};

TEST_F(FormMultipartTableTest, WholeBody) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseBody(c.body, whole, kTableMemory), c.want);
  }
}

TEST_F(FormMultipartTableTest, OneByteAtATime) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseBody(c.body, bytewise, kTableMemory), c.want);
  }
}

TEST_F(FormMultipartTableTest, SplitAtEveryPosition) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at <= c.body.size(); ++at) {
      const Outcome got = parseBody(c.body, splitAt(at), kTableMemory);
      if (got != c.want) {
        ADD_FAILURE() << "split at " << at << ": " << ::testing::PrintToString(got);
        break;
      }
    }
  }
}

TEST(FormMultipartReaderTest, EmptyBoundaryFailsBeforeReading) {
  MultipartReader reader("");
  FormBuilder builder(0);
  auto r = reader.feed("--\r\n", builder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "multipart: boundary is empty");
  EXPECT_EQ(reader.finish(builder).error().text(), "multipart: boundary is empty");
}

TEST(FormMultipartReaderTest, ReadErrorBetweenPartsIsWrapped) {
  MultipartReader reader("B");
  FormBuilder builder(0);
  EXPECT_EQ(reader.abort(util::Error("connection reset")).error().text(),
            "multipart: NextPart: connection reset");
  MultipartReader inContent("B");
  ASSERT_TRUE(inContent.feed("--B\r\n\r\nabc", builder));
  EXPECT_EQ(inContent.abort(util::Error("connection reset")).error().text(), "connection reset");
}

// Content arrives as slices of the fed bytes, not accumulated.
TEST(FormMultipartReaderTest, ContentIsHandedOutAsItArrives) {
  struct Recorder : PartSink {
    std::vector<std::string> data;
    util::Result<void> partBegin(MimeHeader) override { return {}; }
    util::Result<void> partData(std::string_view b) override {
      data.emplace_back(b);
      return {};
    }
    util::Result<void> partEnd() override { return {}; }
  } sink;
  MultipartReader reader("B");
  ASSERT_TRUE(reader.feed("--B\r\n\r\n" + std::string(1000, 'a'), sink));
  ASSERT_TRUE(reader.feed(std::string(1000, 'b') + "\r", sink));
  ASSERT_TRUE(reader.feed("\n--B--", sink));
  ASSERT_TRUE(reader.finish(sink));
  EXPECT_EQ(sink.data, (std::vector<std::string>{std::string(1000, 'a'), std::string(1000, 'b')}));
}

// ---- budgets ----

class FormBudgetTest : public TempDirTest {};

std::string filePartBody(const std::vector<std::size_t>& sizes) {
  std::string body;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    body += "--B\r\n" + kCd + "f; filename=n" + std::to_string(i) + "\r\n\r\n" +
            std::string(sizes[i], static_cast<char>('a' + i)) + "\r\n";
  return body + "--B--\r\n";
}

TEST_F(FormBudgetTest, FilePartPlacementAtTheMemoryEdge) {
  struct Row {
    std::string name;
    std::int64_t maxMemory;
    std::vector<std::size_t> sizes;
    std::vector<bool> spooled;
  };
  const std::vector<Row> rows = {
      {"exactly what is left stays", 100, {100}, {false}},
      {"one byte more is spooled", 100, {101}, {true}},
      {"a spooled part uses none", 100, {101, 100}, {true, false}},
      {"the second no longer fits", 100, {90, 20, 10}, {false, true, false}},
      {"no memory at all", 0, {1, 0}, {true, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Splitter& split : {Splitter(whole), Splitter(bytewise)}) {
      const Outcome got = parseBody(filePartBody(row.sizes), split, row.maxMemory);
      ASSERT_EQ(got.error, "");
      ASSERT_EQ(got.files.size(), row.sizes.size());
      for (std::size_t i = 0; i < row.sizes.size(); ++i) {
        EXPECT_EQ(got.files[i].spooled, row.spooled[i]) << "part " << i;
        EXPECT_EQ(got.files[i].bytes, std::string(row.sizes[i], static_cast<char>('a' + i)));
      }
    }
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

std::vector<std::string_view> pieces64k(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size(); i += 65536) out.push_back(s.substr(i, 65536));
  return out;
}

TEST_F(FormBudgetTest, LargePartsWithinTheAllowanceTakeLittleMemory) {
  constexpr std::size_t kMiB = 1 << 20;
  static_assert(FormBuilder::kHeldInMemory == kMiB);
  struct Row {
    std::string name;
    std::vector<std::size_t> sizes;
    std::vector<bool> spooled;
  };
  // Allowance 3 MiB: parts past 1 MiB are held in unnamed files, yet count as in memory.
  const std::vector<Row> rows = {
      {"held but not spooled", {2 * kMiB}, {false}},
      {"the second no longer fits", {2 * kMiB, 2 * kMiB}, {false, true}},
      {"over the allowance from an unnamed start", {4 * kMiB}, {true}},
      {"exactly the allowance", {3 * kMiB}, {false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MultipartReader reader("B");
    FormBuilder builder(3 * kMiB);
    const std::string body = filePartBody(row.sizes);
    for (auto piece : pieces64k(body)) ASSERT_TRUE(reader.feed(piece, builder));
    ASSERT_TRUE(reader.finish(builder));
    MultipartForm form = builder.take();
    ASSERT_EQ(form.files["f"].size(), row.sizes.size());
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      const FileHeader& fh = form.files["f"][i];
      EXPECT_EQ(fh.spooled(), row.spooled[i]) << "part " << i;
      EXPECT_TRUE(fh.memory.empty()) << "a large part is never held in memory";
      ASSERT_TRUE(fh.spool);
      EXPECT_TRUE(readAll(fh.spool->fd(), fh.size) ==
                  std::string(row.sizes[i], static_cast<char>('a' + i)));
    }
    // Only spooled parts have names in the temp directory.
    std::size_t named = 0;
    for (bool sp : row.spooled) named += sp;
    EXPECT_EQ(entries().size(), named);
  }
}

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
  const std::vector<Row> rows = {
      {"one byte under passes", {kBudget - 1}, ""},
      {"reaching the budget fails", {kBudget}, "multipart: message too large"},
      {"an empty value after the edge passes", {kBudget - 1, 0}, ""},
      {"any further byte fails", {kBudget - 1, 1}, "multipart: message too large"},
      {"values add up", {kBudget / 2, kBudget / 2}, "multipart: message too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto splitter = [](std::string_view s) {
      std::vector<std::string_view> out;
      for (std::size_t i = 0; i < s.size(); i += 65536) out.push_back(s.substr(i, 65536));
      return out;
    };
    EXPECT_EQ(parseBody(fieldBody(row.sizes), splitter, 0).error, row.error);
  }
}

TEST_F(FormBudgetTest, FileBytesDoNotCountAgainstTheFieldBudget) {
  const std::string body = "--B\r\n" + kCd + "f; filename=x\r\n\r\n" +
                           std::string(FormBuilder::kMaxValueBytes, 'f') + "\r\n--B\r\n" + kCd +
                           "v\r\n\r\nok\r\n--B--";
  const Outcome got = parseBody(body, whole, 1 << 30);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.values, (Values{{"v", {"ok"}}}));
}

TEST_F(FormBudgetTest, SpoolFailureFailsTheParse) {
  setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  const Outcome got = parseBody(filePartBody({5}), whole, 1);
  EXPECT_TRUE(got.error.starts_with("open " + dir_ + "/missing/multipart-")) << got.error;
  EXPECT_TRUE(got.error.ends_with(": no such file or directory")) << got.error;
  setenv("TMPDIR", dir_.c_str(), 1);
}

}  // namespace
}  // namespace form
