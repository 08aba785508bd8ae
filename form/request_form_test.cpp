/*
 * Tests a request's form from the lookups down to the temp files. Bodies built in memory are
 * served in pieces of a chosen size, and the first formValue or formFile runs the whole parse.
 * Later tests also watch where file work happens: WatchedSource looks at the open temp files
 * before each read, the WatchedParse hook looks again around the work handed to it, and FakeClock
 * decides whether the disk counts as slow. A write made outside the hook thus shows up as a
 * difference between two looks.
 */
#include "form/request_form.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "form/multipart_reader.hpp"
#include "form/spool_file.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/string_source.hpp"

namespace form {
namespace {

using testsupport::runAwaitable;
using testsupport::StringSource;

// The boundary must stay the B that part writes into its delimiter lines.
const std::string kMultipart = "multipart/form-data; boundary=B";

// 32 MiB unless a test wants spooling; the file part looked up is always "uploadfile", so a file
// part of another name is not kept.
FormLimits limits(std::int64_t maxMemory = 32 << 20) {
  return {.maxMemory = maxMemory, .filePart = "uploadfile"};
}

// Writes one part with its opening delimiter but no closing one, so callers append "--B--"
// themselves. The last CR LF belongs to the next delimiter and is not counted as content.
std::string part(const std::string& disposition, const std::string& content) {
  return "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
}

// The fixture gives each test dir_, where the temp files go, and entries(), the names found there.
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
  // The rows fix the lookup order: urlencoded body, then query, then multipart fields, with the
  // first value winning. A query of relativePath=q therefore hides the part's "docs", and its bad
  // pair x=%zz does no harm. When the multipart parse fails, its fields are dropped but the
  // query's values remain.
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
    // This first lookup reads the body; the two after it must answer from the recorded outcome, as
    // the source has been used up.
    EXPECT_EQ(runAwaitable(form.formValue("relativePath")), row.relativePath);
    EXPECT_EQ(runAwaitable(form.formValue("filename")), row.filename);
    auto file = runAwaitable(form.formFile());
    EXPECT_EQ(file ? "" : file.error().text(), row.fileError);
    if (file) {
      EXPECT_EQ((*file)->filename(), "orig.txt");
      EXPECT_EQ((*file)->held(), FilePart::Held::Memory);
      // value_or("?") turns a failed read into a text that can't equal the expected content, so
      // the check fails instead of throwing.
      EXPECT_EQ((*file)->contents().value_or("?"), "content");
    }
  }
}

// A body of exactly kMaxUrlencodedBytes is accepted and one byte more is refused whole, not cut
// short. The query is parsed in both cases.
TEST_F(FormRequestFormTest, UrlencodedSizeLimit) {
  for (std::size_t size :
       {RequestForm::kMaxUrlencodedBytes, RequestForm::kMaxUrlencodedBytes + 1}) {
    SCOPED_TRACE(size);
    std::string text = "a=" + std::string(size - 2, 'x');
    text.resize(size);
    StringSource exact(text, 65536);
    RequestForm form("POST", "application/x-www-form-urlencoded", "q=1", exact, limits());
    const bool fits = size <= RequestForm::kMaxUrlencodedBytes;
    // "a=" takes two bytes, so the value is size - 2 long. Over the limit the body gives no values
    // and the lookup yields "".
    EXPECT_EQ(runAwaitable(form.formValue("a")).size(), fits ? size - 2 : 0);
    EXPECT_EQ(runAwaitable(form.formValue("q")), "1");
  }
}

// 100 bytes against a limit of 10 force a named temp file, which must stay readable for as long as
// the form lives.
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
  // The form's scope has closed, so its destructor has to have removed the file.
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// The limit the form is built with is the one its first lookup parses with.
TEST_F(FormRequestFormTest, TheOwnersMemoryLimitGoverns) {
  // The content is 100 bytes: a limit of 99 spools it to a named file, while a limit of 100 still
  // keeps it in memory.
  for (std::int64_t maxMemory : {99, 100}) {
    SCOPED_TRACE(maxMemory);
    StringSource body(part("name=uploadfile; filename=f", std::string(100, 'm')) + "--B--", 7);
    RequestForm form("POST", kMultipart, "", body, limits(maxMemory));
    // A lookup of a missing name still runs the parse, so the storage choice is already made when
    // formFile is called.
    EXPECT_EQ(runAwaitable(form.formValue("relativePath")), "");
    auto file = runAwaitable(form.formFile());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->held(),
              maxMemory < 100 ? FilePart::Held::NamedFile : FilePart::Held::Memory);
  }
}

// Only the part the owner will look up is kept.
TEST_F(FormRequestFormTest, OnlyTheFirstFilePartOfTheOwnersNameIsKept) {
  // The unwanted part comes first, to show that parts are matched by name and not by position; the
  // second "uploadfile" must not replace the first.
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
  // Notes the calls in order. adopt answers takeFile, so a row can refuse the named file and see
  // the part fall back to copyFrom.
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
      // pread reads from offset 0 whatever the descriptor's current position is, and leaves that
      // position alone.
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
  // Size and maxMemory choose the storage: 10 bytes stay in memory, 1 MiB and one byte under a 2
  // MiB limit goes to an unnamed file, and 200 bytes over a limit of 100 go to a named one. An
  // unnamed file has no path to offer, so its row expects no adopt.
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
    // A destination that adopts the file is never given its bytes, so there is nothing to compare
    // in that case.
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
  // The form is still alive here, so the failed parse itself removed the file, not the destructor.
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// A body that fills its reads gets large ones, as long as the RAM budget can
// take the larger buffer; the buffer's share comes back with the parse's end.
TEST_F(FormRequestFormTest, FastBodiesGetLargeReadsWhileTheBudgetAllows) {
  const std::string body = part("name=uploadfile; filename=f", std::string(4 << 20, 'b')) + "--B--";
  // With 4 MiB the 1 MiB buffer is granted after the first full 64 KiB read; with 0 it is refused
  // and reads stay at 64 KiB.
  for (std::int64_t budget : {std::int64_t{4} << 20, std::int64_t{0}}) {
    SCOPED_TRACE(budget);
    MemoryBudget ram(budget);
    // A piece size of 1 GiB lets the source fill whatever buffer it is given, which is what makes
    // the parse ask for the larger one.
    StringSource source(body, std::size_t{1} << 30);
    RequestForm form("POST", kMultipart, "", source,
                     {.maxMemory = 32 << 20, .filePart = "uploadfile", .ram = &ram});
    auto file = runAwaitable(form.formFile());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->size(), 4 << 20);
    EXPECT_EQ(source.largestRead(),
              budget > 0 ? RequestForm::kLargeReadBytes : RequestForm::kReadBytes);
    // Checked while the form still lives: the buffer's share was returned when the parse ended,
    // and the 4 MiB part itself keeps none of the budget.
    EXPECT_EQ(ram.left(), budget);
  }
}

// Temp files this process has open in `dir` (named or not): how many, and the
// bytes they hold.
std::pair<int, std::int64_t> openTempFiles(const std::string& dir) {
  int count = 0;
  std::int64_t bytes = 0;
  // The descriptor table also shows files without a name, which a listing of the directory would
  // miss.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    struct stat st {};
    // The slash keeps a sibling directory whose name merely starts with dir from matching. stat
    // goes through the descriptor's link, so it reaches the open file even when no path leads to
    // it.
    if (ec || !target.starts_with(dir + "/") || ::stat(e.path().c_str(), &st) != 0) continue;
    ++count;
    bytes += st.st_size;
  }
  return {count, bytes};
}

// An offload hook that runs the work in place and counts it, and a body that
// checks, before each read, whether temp files changed outside the hook (a step
// that was not handed over wrote) and whether one was created or removed there.
struct WatchedParse {
  explicit WatchedParse(std::string tmpdir) : dir(std::move(tmpdir)) {}
  std::string dir;
  int handOffs = 0;
  int reads = 0;
  std::vector<int> handedOffAt;  // the read each hand-off followed
  // Count and bytes at the last look; a difference at the next look means something ran in
  // between.
  std::pair<int, std::int64_t> lastSeen{0, 0};
  int changedOutside = 0;
  // Counts the changes in the number of open files, so a removal counts as well as a creation.
  // Growth of an open file goes into changedOutside alone.
  int createdOutside = 0;

  // The hook keeps a pointer to this object, which must therefore stay in place until the form
  // using the hook is gone.
  Offload hook() {
    return [this](std::function<util::Result<void>()> work)
               -> boost::asio::awaitable<util::Result<void>> {
      // Looks before the work, so that changes already made are booked as outside the hook.
      check();
      ++handOffs;
      handedOffAt.push_back(reads);
      auto r = work();
      // Takes the state after the work as the new baseline; without this the hook's own writes
      // would be counted as outside at the next look.
      lastSeen = openTempFiles(dir);
      co_return r;
    };
  }
  void check() {
    const auto now = openTempFiles(dir);
    if (now == lastSeen) return;
    ++changedOutside;
    if (now.first != lastSeen.first) ++createdOutside;
    lastSeen = now;
  }
};

// A steady clock that moves only by `step` a reading, and a pace on it that finds
// a feed slow past 10 ms and remembers it for 10 s.
struct FakeClock {
  SpoolPace::Clock::time_point at{std::chrono::hours(1)};
  SpoolPace::Clock::duration step{};
  SpoolPace pace() {
    // Each reading first advances the time by step and then returns it. With a step of 0 a feed
    // takes no time; with 20 ms, two readings around a feed lie past the 10 ms limit. The pace
    // points back to this clock, which must outlive it.
    return SpoolPace([this] { return at += step; }, std::chrono::milliseconds(10),
                     std::chrono::seconds(10));
  }
};

class WatchedSource : public util::ByteSource {
 public:
  WatchedSource(StringSource& inner, WatchedParse& watch) : inner_(inner), watch_(watch) {}
  boost::asio::awaitable<util::Result<std::size_t>> read(std::span<char> buf) override {
    // The bytes of the previous read have been dealt with by now, so what their step wrote
    // directly is seen here.
    watch_.check();
    // Counted before the read, so reads are numbered from 1 and a hand-off is filed under the read
    // whose bytes caused it.
    ++watch_.reads;
    // The callback is optional, and calling an empty std::function would throw.
    if (beforeRead) beforeRead(watch_.reads);
    co_return co_await inner_.read(buf);
  }

  std::function<void(int)> beforeRead;  // given the number of this read

 private:
  StringSource& inner_;
  WatchedParse& watch_;
};

// Once the disk was found slow lately, every step that may touch a temp file goes
// through the hook; on a fast disk only the move out of memory does, and temp
// files are created nowhere else. Either way the part comes out byte for byte, and
// a form held in memory never hands anything over.
TEST_F(FormRequestFormTest, StepsThatMayWriteGoThroughTheOffloadHook) {
  std::string mixed(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so a block lost or
  // written twice shows in the comparison.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>(i * 7 + i / 251);
  const std::string longBoundary(3000, 'L');
  const std::string qpHeader = "Content-Transfer-Encoding: quoted-printable\r\n";
  struct Row {
    std::string name;
    std::string content;  // as sent
    std::string stored;   // as the part holds it
    std::string boundary = "B";
    std::string extraHeader = "";
    std::int64_t maxMemory = 32 << 20;
    std::int64_t ram = 256 << 20;
    std::size_t piece = 64 << 10;
    FilePart::Held held;
    bool handsOff;
    // Hand-offs on a fast disk, at most: the move out of memory. Unset where bytes
    // held back could move the part at each feed: no more than with every write
    // handed off.
    std::optional<int> fastHandOffs = 2;
  };
  // The limits lead to each kind of storage: 3 MiB over 100 KiB is named, the same 3 MiB under 32
  // MiB is unnamed, and five bytes with no RAM budget are unnamed too. In the last two rows a
  // small feed releases far more than it brings: 2000 bytes are in memory, then the "!" frees 2904
  // held bytes, and the total of 4905 passes the limit of 4000. The work must be judged by the
  // held bytes as well.
  const std::vector<Row> rows = {
      {.name = "small, in memory",
       .content = std::string(16 << 10, 's'),
       .stored = std::string(16 << 10, 's'),
       .held = FilePart::Held::Memory,
       .handsOff = false},
      {.name = "in memory after a large unused part",
       .content = "tiny",
       .stored = "tiny",
       .held = FilePart::Held::Memory,
       .handsOff = false},
      {.name = "spooled past maxMemory",
       .content = mixed,
       .stored = mixed,
       .maxMemory = 100 << 10,
       .held = FilePart::Held::NamedFile,
       .handsOff = true},
      {.name = "past kHeldInMemory, in an unnamed file",
       .content = mixed,
       .stored = mixed,
       .held = FilePart::Held::UnnamedFile,
       .handsOff = true},
      {.name = "RAM budget spent",
       .content = "short",
       .stored = "short",
       .ram = 0,
       .held = FilePart::Held::UnnamedFile,
       .handsOff = true},
      {.name = "empty part with no memory left",
       .content = "",
       .stored = "",
       .maxMemory = -1,
       .held = FilePart::Held::NamedFile,
       .handsOff = true},
      // The decoder holds the spaces back until a byte that is not white space
      // comes, then hands them over at once.
      {.name = "quoted-printable white space let go at once",
       .content = "a" + std::string(200 << 10, ' ') + "b",
       .stored = "a" + std::string(200 << 10, ' ') + "b",
       .extraHeader = qpHeader,
       .maxMemory = 64 << 10,
       .piece = 1 << 10,
       .held = FilePart::Held::NamedFile,
       .handsOff = true,
       .fastHandOffs = std::nullopt},
      // A tail that looks like the start of a delimiter is held back until it
      // turns out not to be one.
      {.name = "held-back delimiter tail let go at once",
       .content = std::string(2000, 'x') + "\r\n--" + longBoundary.substr(0, 2900) + "!",
       .stored = std::string(2000, 'x') + "\r\n--" + longBoundary.substr(0, 2900) + "!",
       .boundary = longBoundary,
       .maxMemory = 4000,
       .piece = 100,
       .held = FilePart::Held::NamedFile,
       .handsOff = true,
       .fastHandOffs = std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string& b = row.boundary;
    std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=relativePath\r\n\r\nd\r\n";
    // The row's name switches this on, so renaming that row would drop the extra part. Its 3 MiB
    // must be skipped without using memory or a temp file.
    if (row.name.find("unused") != std::string::npos)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=other; filename=o\r\n\r\n" +
              mixed + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=uploadfile; filename=f\r\n" +
            row.extraHeader + "\r\n" + row.content + "\r\n--" + b + "--\r\n";
    int slowHandOffs = 0;
    // The slow pass has to come first, because its count of hand-offs is the bound for the fast
    // pass in rows without a fixed one.
    for (const bool slowLately : {true, false}) {
      SCOPED_TRACE(slowLately ? "disk slow lately" : "disk fast");
      FakeClock clock;
      SpoolPace pace = clock.pace();
      // A feed of one second is far past the 10 ms limit. The clock's step is 0, so the 10 s for
      // which this is remembered don't run out during the parse.
      if (slowLately) pace.noteFeed(clock.at, clock.at + std::chrono::seconds(1));
      MemoryBudget ram(row.ram);
      WatchedParse watch(dir_);
      StringSource pieces(body, row.piece);
      WatchedSource source(pieces, watch);
      {
        RequestForm form("POST", "multipart/form-data; boundary=" + b, "", source,
                         {.maxMemory = row.maxMemory,
                          .filePart = "uploadfile",
                          .ram = &ram,
                          .offload = watch.hook(),
                          .pace = &pace});
        auto file = runAwaitable(form.formFile());
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_EQ(runAwaitable(form.formValue("relativePath")), "d");
        EXPECT_EQ((*file)->held(), row.held);
        EXPECT_TRUE((*file)->contents().value_or("?") == row.stored);
        EXPECT_EQ(watch.handOffs > 0, row.handsOff) << watch.handOffs;
        // A last look, for changes made after the final read.
        watch.check();
        EXPECT_EQ(watch.createdOutside, 0);
        if (slowLately) {
          // With the disk known to be slow, not even an append to an open file may happen outside
          // the hook.
          EXPECT_EQ(watch.changedOutside, 0);
          slowHandOffs = watch.handOffs;
        } else {
          EXPECT_LE(watch.handOffs, row.fastHandOffs.value_or(slowHandOffs));
        }
      }
      // The form is gone by now, so no descriptor may be left open, whether its file had a name or
      // not.
      EXPECT_EQ(openTempFiles(dir_), (std::pair<int, std::int64_t>{0, 0}));
    }
  }
}

// A parse that fails once a part is in a temp file removes the file before the
// failure is reported, the removal handed over like the writes.
TEST_F(FormRequestFormTest, FailuresMidSpoolRemoveTheTempFiles) {
  // 300 KiB against the limit of 100 KiB used below; even the bodies cut to 200 KiB have moved to
  // a file before they fail.
  const std::string head = part("name=uploadfile; filename=big", std::string(300 << 10, 'z'));
  struct Row {
    std::string name;
    std::string body;
    std::optional<util::Error> readError;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"malformed part after the spooled one", head + "--B\r\nbad\r\n\r\n", std::nullopt,
       "malformed MIME header line: bad"},
      {"connection lost inside the part", head.substr(0, 200 << 10),
       util::Error("connection reset by peer"), "connection reset by peer"},
      {"body ends inside the part", head.substr(0, 200 << 10), std::nullopt, "unexpected EOF"},
      {"too many parts after it",
       head +
           [] {
             std::string many;
             // The part in head counts too, so these make kMaxParts + 1 in all.
             for (std::size_t i = 0; i < MultipartReader::kMaxParts; ++i)
               many += part("name=p", "v");
             return many;
           }(),
       std::nullopt, "multipart: message too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without a pace each write goes to the hook. With one whose clock stands still, feeds seem to
    // take no time and the appends run in place.
    for (const bool paced : {false, true}) {
      SCOPED_TRACE(paced ? "writes on a fast disk stay here" : "every write handed off");
      FakeClock clock;
      SpoolPace pace = clock.pace();
      WatchedParse watch(dir_);
      StringSource source(row.body, 16 << 10, row.readError);
      RequestForm form("POST", kMultipart, "", source,
                       {.maxMemory = 100 << 10,
                        .filePart = "uploadfile",
                        .offload = watch.hook(),
                        .pace = paced ? &pace : nullptr});
      auto file = runAwaitable(form.formFile());
      EXPECT_EQ(file ? "" : file.error().text(), row.error);
      // The form still exists, so an empty directory and no open descriptors show that the parse
      // cleaned up before it reported the error.
      EXPECT_EQ(entries(), std::vector<std::string>{});
      EXPECT_EQ(openTempFiles(dir_), (std::pair<int, std::int64_t>{0, 0}));
      EXPECT_GT(watch.handOffs, 0);
      // The last hand-off removed the file: nothing was created or removed outside
      // the hook, and without a pace nothing was written there either.
      watch.check();
      EXPECT_EQ(watch.createdOutside, 0);
      if (!paced) {
        EXPECT_EQ(watch.changedOutside, 0);
      }
    }
  }
}

// Spool writes stay here while each feed is fast; one slow feed hands every later
// write of its request to the hook, and every request's for the next 10 s.
TEST_F(FormRequestFormTest, ASlowSpoolWriteHandsTheRestOff) {
  // 40 pieces of 64 KiB. With a limit of 100 KiB the part moves to a file within the first few
  // reads, which leaves a long run of appends to observe.
  std::string content(40 << 16, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 509);
  const std::string body = part("name=uploadfile; filename=f", content) + "--B--\r\n";
  FakeClock clock;
  // The four uploads below share this pace and its clock, so their order matters: what the second
  // learns about the disk governs the third, and the clock is moved on by hand between them.
  SpoolPace pace = clock.pace();
  struct Run {
    WatchedParse watch;
    int reads = 0;
  };
  // slowRead: the read whose feed takes 20 ms (0 for none).
  const auto upload = [&](int slowRead) {
    // The hook points at run.watch, so run is returned only after the form has been destroyed in
    // the inner scope.
    Run run{.watch = WatchedParse(dir_)};
    StringSource pieces(body, 64 << 10);
    WatchedSource source(pieces, run.watch);
    source.beforeRead = [&](int read) {
      // The step stays set until the next read begins, so it covers the feed of the bytes just
      // read and returns to 0 for the one after.
      clock.step = read == slowRead ? std::chrono::milliseconds(20) : SpoolPace::Clock::duration();
    };
    {
      RequestForm form("POST", kMultipart, "", source,
                       {.maxMemory = 100 << 10,
                        .filePart = "uploadfile",
                        .offload = run.watch.hook(),
                        .pace = &pace});
      auto file = runAwaitable(form.formFile());
      // The lambda returns a value, which rules out ASSERT_TRUE; the && chain keeps a failed
      // lookup from being dereferenced.
      EXPECT_TRUE(file && (*file)->held() == FilePart::Held::NamedFile &&
                  (*file)->contents().value_or("?") == content);
      run.watch.check();
      EXPECT_EQ(run.watch.createdOutside, 0);
    }
    EXPECT_EQ(openTempFiles(dir_), (std::pair<int, std::int64_t>{0, 0}));
    run.reads = run.watch.reads;
    return run;
  };
  // The read numbers of the hand-offs made after the given read, in order, with a number repeated
  // if its read caused several.
  const auto handedOffAfter = [](const Run& run, int read) {
    std::vector<int> after;
    for (int at : run.watch.handedOffAt)
      if (at > read) after.push_back(at);
    return after;
  };

  {
    SCOPED_TRACE("fast disk: the move out of memory only");
    // Reads are numbered from 1, so 0 makes none of them slow.
    const Run fast = upload(0);
    EXPECT_GT(fast.reads, 30);
    EXPECT_GE(fast.watch.handOffs, 1);
    EXPECT_LE(fast.watch.handOffs, 2);
    EXPECT_GT(fast.watch.changedOutside, 20);  // the appends ran here
  }
  {
    SCOPED_TRACE("read 10's feed is slow");
    const Run slow = upload(10);
    std::vector<int> rest;
    for (int read = 11; read <= slow.reads; ++read) rest.push_back(read);
    // Starting after read 9 takes in read 10 as well: a hand-off there would put a 10 in front of
    // the expected 11, 12 and so on. From 11 to the last read there must be exactly one each.
    EXPECT_EQ(handedOffAfter(slow, 9), rest);  // the slow feed itself ran here
    // What remains are the hand-offs before the slow feed, at most two for the move out of memory.
    EXPECT_LE(slow.watch.handOffs - static_cast<int>(rest.size()), 2);
  }
  {
    SCOPED_TRACE("the next request, a second later, hands off from its first write");
    // One second is well within the 10 s, so the earlier request's slow feed still counts for this
    // one.
    clock.at += std::chrono::seconds(1);
    const Run next = upload(0);
    EXPECT_EQ(next.watch.changedOutside, 0);
    EXPECT_GT(next.watch.handOffs, 30);
  }
  {
    SCOPED_TRACE("10 s after the slow feed, writes stay here again");
    // With the second added above, 11 s have passed since the slow feed and it no longer counts.
    clock.at += std::chrono::seconds(10);
    const Run later = upload(0);
    EXPECT_LE(later.watch.handOffs, 2);
    EXPECT_GT(later.watch.changedOutside, 20);
  }
}

// The same lost connection is reported in two ways: before a part has begun the error gets the
// "multipart: NextPart: " prefix, while inside a part it is passed on unchanged.
TEST_F(FormRequestFormTest, ReadErrors) {
  StringSource between("preamble", 3, util::Error("connection reset by peer"));
  RequestForm a("POST", kMultipart, "", between, limits());
  EXPECT_EQ(runAwaitable(a.formFile()).error().text(),
            "multipart: NextPart: connection reset by peer");
  // The content is followed by no further delimiter, so the reader is still inside the part when
  // the error comes. That part isn't the one looked up, and the error is reported all the same.
  StringSource inside(part("name=f; filename=x", "abc"), 3,
                      util::Error("connection reset by peer"));
  RequestForm b("POST", kMultipart, "", inside, limits());
  EXPECT_EQ(runAwaitable(b.formFile()).error().text(), "connection reset by peer");
}

TEST_F(FormRequestFormTest, StopsReadingAtTheFinalBoundary) {
  const std::string body = part("name=a", "v") + "--B--\r\n";
  // 1 MiB follows the final boundary, which already arrives with the first 64 KiB read.
  StringSource source(body + std::string(1 << 20, 'e'), 1 << 16);
  RequestForm form("POST", kMultipart, "", source, limits());
  EXPECT_EQ(runAwaitable(form.formValue("a")), "v");
  // Reading the trailing bytes to their end would take consumed past 1 MiB.
  EXPECT_LT(source.consumed(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace form
