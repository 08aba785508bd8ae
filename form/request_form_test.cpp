#include "form/request_form.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "form/temp_file.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/string_source.hpp"

namespace form {
namespace {

using testsupport::runAwaitable;
using testsupport::StringSource;

const std::string kMultipart = "multipart/form-data; boundary=B";

FormLimits limits(std::int64_t maxMemory = 32 << 20) {
  return {.maxMemory = maxMemory, .filePart = "uploadfile"};
}

std::string part(const std::string& disposition, const std::string& content) {
  return "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
}

class FormRequestFormTest : public testsupport::TmpdirTest {};

TEST_F(FormRequestFormTest, LookupsAndFileError) {
  const std::string upload = part("name=relativePath", "docs") + part("name=filename", "a.txt") +
                             part("name=uploadfile; filename=orig.txt", "content") + "--B--\r\n";
  struct Row {
    std::string name, method;
    std::optional<std::string> contentType;
    std::string query, body;
    std::string relativePath, filename, fileError;
  };
  const std::vector<Row> rows = {
      {"upload", "POST", kMultipart, "", upload, "docs", "a.txt", ""},
      {"any method parses multipart", "DELETE", kMultipart, "", upload, "docs", "a.txt", ""},
      {"query wins over body fields", "POST", kMultipart, "relativePath=q&x=%zz", upload, "q",
       "a.txt", ""},
      {"no content type", "POST", std::nullopt, "filename=f", "", "", "f",
       "request Content-Type isn't multipart/form-data"},
      {"mixed is not form-data", "POST", "multipart/mixed; boundary=B", "", upload, "", "",
       "request Content-Type isn't multipart/form-data"},
      {"media type error", "POST", "multipart/form-data; boundary", "", upload, "", "",
       "request Content-Type isn't multipart/form-data"},
      {"upper-case type and parameter", "PUT", "Multipart/Form-Data; BOUNDARY=B", "", upload,
       "docs", "a.txt", ""},
      {"no boundary", "POST", "multipart/form-data", "", upload, "", "",
       "no multipart boundary param in Content-Type"},
      {"empty boundary", "POST", "multipart/form-data; boundary=\"\"", "", upload, "", "",
       "multipart: boundary is empty"},
      {"failed parse gives no values", "POST", kMultipart, "filename=q",
       part("name=relativePath", "docs") + "--B\r\nbadline\r\n\r\n", "", "q",
       "malformed MIME header line: badline"},
      {"no such file", "POST", kMultipart, "", part("name=uploadfile", "plain") + "--B--", "", "",
       "http: no such file"},
      {"urlencoded body before query", "POST", "application/x-www-form-urlencoded",
       "relativePath=q", "relativePath=body&filename=b+1", "body", "b 1",
       "request Content-Type isn't multipart/form-data"},
      {"urlencoded body ignored for GET", "GET", "application/x-www-form-urlencoded",
       "relativePath=q", "relativePath=body", "q", "",
       "request Content-Type isn't multipart/form-data"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StringSource body(row.body, 7);
    RequestForm form(row.method, row.contentType, row.query, body, limits());
    EXPECT_EQ(runAwaitable(form.formValue("relativePath")), row.relativePath);
    EXPECT_EQ(runAwaitable(form.formValue("filename")), row.filename);
    auto file = runAwaitable(form.formFile());
    EXPECT_EQ(file ? "" : file.error().text(), row.fileError);
    if (file) {
      EXPECT_EQ((*file)->filename(), "orig.txt");
      EXPECT_EQ((*file)->held(), FilePart::Held::Memory);
      EXPECT_EQ((*file)->contents().value_or("?"), "content");
    }
  }
}

TEST_F(FormRequestFormTest, UrlencodedSizeLimit) {
  for (std::size_t size :
       {RequestForm::kMaxUrlencodedBytes, RequestForm::kMaxUrlencodedBytes + 1}) {
    SCOPED_TRACE(size);
    std::string text = "a=" + std::string(size - 2, 'x');
    text.resize(size);
    StringSource exact(text, 65536);
    RequestForm form("POST", "application/x-www-form-urlencoded", "q=1", exact, limits());
    const bool fits = size <= RequestForm::kMaxUrlencodedBytes;
    EXPECT_EQ(runAwaitable(form.formValue("a")).size(), fits ? size - 2 : 0);
    EXPECT_EQ(runAwaitable(form.formValue("q")), "1");
  }
}

TEST_F(FormRequestFormTest, SpooledFileLivesUntilTheFormIsDestroyed) {
  const std::string content(100, 'z');
  StringSource body(part("name=uploadfile; filename=big", content) + "--B--", 5);
  {
    RequestForm form("POST", kMultipart, "", body, limits(10));
    auto file = runAwaitable(form.formFile());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->held(), FilePart::Held::NamedFile);
    EXPECT_EQ((*file)->size(), 100);
    EXPECT_EQ((*file)->contents().value_or("?"), content);
    EXPECT_EQ(entries().size(), 1u);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// The limit the form is built with is the one its first lookup parses with.
TEST_F(FormRequestFormTest, TheOwnersMemoryLimitGoverns) {
  for (std::int64_t maxMemory : {99, 100}) {
    SCOPED_TRACE(maxMemory);
    StringSource body(part("name=uploadfile; filename=f", std::string(100, 'm')) + "--B--", 7);
    RequestForm form("POST", kMultipart, "", body, limits(maxMemory));
    EXPECT_EQ(runAwaitable(form.formValue("relativePath")), "");
    auto file = runAwaitable(form.formFile());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->held(),
              maxMemory < 100 ? FilePart::Held::NamedFile : FilePart::Held::Memory);
  }
}

// Only the part the owner will look up is kept.
TEST_F(FormRequestFormTest, OnlyTheFirstFilePartOfTheOwnersNameIsKept) {
  StringSource body(part("name=other; filename=o", "other") +
                        part("name=uploadfile; filename=first", "first") +
                        part("name=uploadfile; filename=second", "second") + "--B--",
                    7);
  RequestForm form("POST", kMultipart, "", body, limits());
  auto file = runAwaitable(form.formFile());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->filename(), "first");
  EXPECT_EQ((*file)->contents().value_or("?"), "first");
}

// The store's side of moveInto: which way the part offers its bytes.
TEST_F(FormRequestFormTest, MoveIntoOffersTheWayItsStorageAllows) {
  struct Recorder : PartDestination {
    bool takeFile = false;
    std::string calls;
    std::string bytes;
    util::Result<bool> adopt(const std::string& path, int) override {
      calls += "adopt ";
      EXPECT_FALSE(path.empty());
      return takeFile;
    }
    util::Result<void> copyFrom(int fd, std::int64_t size) override {
      calls += "copy ";
      bytes.resize(static_cast<std::size_t>(size));
      EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), size);
      return {};
    }
    util::Result<void> write(std::string_view b) override {
      calls += "write ";
      bytes = b;
      return {};
    }
  };
  struct Row {
    std::string name;
    std::size_t size;
    std::int64_t maxMemory;
    bool takeFile;
    std::string calls;
  };
  const std::vector<Row> rows = {
      {"in memory", 10, 100, false, "write "},
      {"in an unnamed file", (1 << 20) + 1, 2 << 20, false, "copy "},
      {"named, moved", 200, 100, true, "adopt "},
      {"named, copied", 200, 100, false, "adopt copy "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string content(row.size, 'c');
    StringSource body(part("name=uploadfile; filename=f", content) + "--B--", 1 << 16);
    RequestForm form("POST", kMultipart, "", body, limits(row.maxMemory));
    auto file = runAwaitable(form.formFile());
    ASSERT_TRUE(file);
    Recorder to;
    to.takeFile = row.takeFile;
    ASSERT_TRUE((*file)->moveInto(to));
    EXPECT_EQ(to.calls, row.calls);
    if (!row.takeFile) {
      EXPECT_TRUE(to.bytes == content);
    } else {
      // The destination took the named file; here it stands for a stored file.
      for (const auto& name : entries()) std::filesystem::remove(dir_ + "/" + name);
    }
  }
}

TEST_F(FormRequestFormTest, FailedParseRemovesTempFilesAtOnce) {
  StringSource body(
      part("name=uploadfile; filename=big", std::string(100, 'z')) + "--B\r\nbad\r\n\r\n", 5);
  RequestForm form("POST", kMultipart, "", body, limits(10));
  EXPECT_EQ(runAwaitable(form.formFile()).error().text(), "malformed MIME header line: bad");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// A body that fills its reads gets large ones, as long as the RAM budget can
// take the larger buffer; the buffer's share comes back with the parse's end.
TEST_F(FormRequestFormTest, FastBodiesGetLargeReadsWhileTheBudgetAllows) {
  const std::string body = part("name=uploadfile; filename=f", std::string(4 << 20, 'b')) + "--B--";
  for (std::int64_t budget : {std::int64_t{4} << 20, std::int64_t{0}}) {
    SCOPED_TRACE(budget);
    MemoryBudget ram(budget);
    StringSource source(body, std::size_t{1} << 30);
    RequestForm form("POST", kMultipart, "", source,
                     {.maxMemory = 32 << 20, .filePart = "uploadfile", .ram = &ram});
    auto file = runAwaitable(form.formFile());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->size(), 4 << 20);
    EXPECT_EQ(source.largestRead(),
              budget > 0 ? RequestForm::kLargeReadBytes : RequestForm::kReadBytes);
    EXPECT_EQ(ram.left(), budget);
  }
}

TEST_F(FormRequestFormTest, ReadErrors) {
  StringSource between("preamble", 3, util::Error("connection reset by peer"));
  RequestForm a("POST", kMultipart, "", between, limits());
  EXPECT_EQ(runAwaitable(a.formFile()).error().text(),
            "multipart: NextPart: connection reset by peer");
  StringSource inside(part("name=f; filename=x", "abc"), 3,
                      util::Error("connection reset by peer"));
  RequestForm b("POST", kMultipart, "", inside, limits());
  EXPECT_EQ(runAwaitable(b.formFile()).error().text(), "connection reset by peer");
}

TEST_F(FormRequestFormTest, StopsReadingAtTheFinalBoundary) {
  const std::string body = part("name=a", "v") + "--B--\r\n";
  StringSource source(body + std::string(1 << 20, 'e'), 1 << 16);
  RequestForm form("POST", kMultipart, "", source, limits());
  EXPECT_EQ(runAwaitable(form.formValue("a")), "v");
  EXPECT_LT(source.consumed(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace form
