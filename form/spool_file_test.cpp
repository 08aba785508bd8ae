/*
 * Runs SpoolFile against real files and compares three views of them: the directory listing, the
 * size and allocation from fstat, and the content read back. The tests point TMPDIR at dir_, or
 * change it themselves, before a file is made, since the directory is looked up at creation.
 * Between them they cover naming and removal, block-wise appends with their reserve, and the state
 * after a failed write.
 */
#include "form/spool_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"

namespace form {
namespace {

class FormSpoolFileTest : public testsupport::TmpdirTest {};

// "multipart-" and exactly nine decimal digits.
bool isTempName(std::string_view name) {
  // The prefix is 10 characters, so 19 leaves exactly nine for the digits.
  if (name.size() != 19 || !name.starts_with("multipart-")) return false;
  return std::all_of(name.begin() + 10, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<SpoolFile> makeTemp() {
  auto r = SpoolFile::create();
  // The error text is evaluated only when the check fails, so error() is not called on a success.
  // Callers still have to assert on the optional, as a failed EXPECT does not stop the test.
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return std::nullopt;
  return std::move(*r);
}

TEST_F(FormSpoolFileTest, NameModeAndRemoval) {
  auto file = makeTemp();
  ASSERT_TRUE(file);
  const std::string name = file->path().substr(dir_.size() + 1);
  EXPECT_EQ(file->path().substr(0, dir_.size() + 1), dir_ + "/");
  EXPECT_TRUE(isTempName(name)) << name;
  struct stat st {};
  ASSERT_EQ(fstat(file->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Three bytes stay in memory, so the listing below shows a file that is still empty on disk.
  ASSERT_TRUE(file->append("abc"));
  EXPECT_EQ(entries(), std::vector<std::string>{name});

  SpoolFile moved = std::move(*file);
  file.reset();
  EXPECT_EQ(entries(), std::vector<std::string>{name}) << "a moved-from file removes nothing";
  { SpoolFile gone = std::move(moved); }
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(FormSpoolFileTest, ReleaseKeepsTheFile) {
  auto file = makeTemp();
  ASSERT_TRUE(file);
  const std::string path = file->path();
  file->release();
  EXPECT_EQ(file->fd(), -1);
  file.reset();
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  // No object owns the file after release(), so the test removes it by hand.
  unlink(path.c_str());
}

// An unnamed file that outgrows the allowance takes a name instead of being copied.
TEST_F(FormSpoolFileTest, UnnamedFileTakesAName) {
  auto unnamed = SpoolFile::createUnnamed();
  ASSERT_TRUE(unnamed) << unnamed.error().text();
  ASSERT_TRUE(unnamed->append("early"));
  EXPECT_EQ(entries(), std::vector<std::string>{});
  ASSERT_TRUE(unnamed->giveName());
  EXPECT_FALSE(unnamed->giveName()) << "a named file keeps its name";
  ASSERT_TRUE(unnamed->append(" late"));
  const std::string name = unnamed->path().substr(dir_.size() + 1);
  EXPECT_TRUE(isTempName(name)) << name;
  EXPECT_EQ(entries(), std::vector<std::string>{name});
  struct stat st {};
  ASSERT_EQ(stat(unnamed->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // All ten bytes are still held in memory here, so this shows that taking a name leaves held_
  // alone.
  EXPECT_EQ(unnamed->contents(10).value_or("?"), "early late");
  // The assignment destroys the named file, and its unnamed successor adds no directory entry.
  unnamed = SpoolFile::createUnnamed();
  EXPECT_EQ(entries(), std::vector<std::string>{}) << "removed like any named temp file";
}

std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  // Multiplying by 31 alone would repeat every 256 bytes and make all blocks alike. The i / 97
  // term shifts the pattern: byte 0 is 0 but byte 4096 is 42, so a misplaced block shows up.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + i / 97);
  return s;
}

std::pair<off_t, off_t> sizeAndAllocated(const SpoolFile& f) {
  struct stat st {};
  EXPECT_EQ(fstat(f.fd(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so allocation minus
  // size shows the reserve.
  return {st.st_size, st.st_blocks * 512};
}

// Appends reach the file in whole blocks, the rest waiting in memory, yet the
// content is whole at every step; space reserved ahead never shows in the file's
// size, and complete() writes the rest and gives the reserve back, whichever way
// the file was made.
TEST_F(FormSpoolFileTest, AppendsInWholeBlocksAndCompletes) {
  // That is 3145733 bytes, five past a block boundary, so complete() has a partial block to write.
  const std::string content = patterned(3 << 20 | 5);
  for (const bool unnamed : {false, true}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    auto made = unnamed ? SpoolFile::createUnnamed() : SpoolFile::create();
    ASSERT_TRUE(made) << made.error().text();
    SpoolFile& file = *made;
    off_t mostAhead = 0;
    std::size_t appended = 0;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4094}, std::size_t{65537},
                                    std::size_t{4096}, std::size_t{1 << 20}}) {
      // At least 70000 bytes are left over for the append after the loops.
      while (appended + piece <= content.size() - 70000) {
        ASSERT_TRUE(file.append(std::string_view(content).substr(appended, piece)));
        appended += piece;
        const auto [size, blocks] = sizeAndAllocated(file);
        // Four one-byte appends leave the size at 0; the next piece of 4094 makes 4098 bytes, of
        // which 4096 are in the file and 2 wait.
        ASSERT_EQ(size % SpoolFile::kBlock, 0);
        ASSERT_TRUE(static_cast<std::size_t>(size) <= appended &&
                    appended - static_cast<std::size_t>(size) < SpoolFile::kBlock)
            << size << " of " << appended;
        mostAhead = std::max(mostAhead, blocks - size);
        // Four single bytes are enough to misalign the larger pieces.
        if (piece == 1 && appended > 3) break;
      }
      EXPECT_TRUE(file.contents(static_cast<std::int64_t>(appended)).value_or("?") ==
                  content.substr(0, appended));
    }
    ASSERT_TRUE(file.append(std::string_view(content).substr(appended)));
    EXPECT_GE(mostAhead, 1 << 20) << "nothing was reserved: the check below proves nothing";
    ASSERT_TRUE(file.complete());
    const auto [size, blocks] = sizeAndAllocated(file);
    EXPECT_EQ(size, static_cast<off_t>(content.size()));
    // Some slack is allowed, since allocation is rounded up to the file system's own units.
    EXPECT_LT(blocks - size, 64 << 10) << blocks;
    EXPECT_TRUE(file.contents(size).value_or("?") == content);

    // A copy takes the bytes still in memory as well.
    auto copy = SpoolFile::create();
    // The file now ends inside a block, and these four bytes do not reach the next boundary, so
    // they stay in held_ for appendFrom() to fetch.
    ASSERT_TRUE(copy && file.append("tail"));
    ASSERT_TRUE(copy->appendFrom(file, size + 4));
    ASSERT_TRUE(copy->complete());
    EXPECT_EQ(sizeAndAllocated(*copy).first, size + 4);
    EXPECT_TRUE(copy->contents(size + 4).value_or("?") == content + "tail");
  }
}

// An append the file can't take fails with the write's error, and the content is
// what it was before it, though part of the append had reached the file.
TEST_F(FormSpoolFileTest, FailedAppendLeavesTheContentAsItWas) {
  const std::string content = patterned(300 << 10);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit small = old;
  // The limit is 204923 bytes, inside a block. Six appends make 180006; the seventh writes from
  // 176128 up to the limit and then fails, so 24917 of its bytes must be cut off again.
  small.rlim_cur = (200 << 10) + 123;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto file = makeTemp();
  std::size_t appended = 0;
  util::Result<void> last;
  while (file && (last = file->append(std::string_view(content).substr(appended, 30001))))
    appended += 30001;
  // Limit and signal action are restored before the first ASSERT after the loop, which could leave
  // the test early.
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &before, nullptr);
  ASSERT_TRUE(file);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "write " + file->path() + ": file too large");
  EXPECT_GT(sizeAndAllocated(*file).first, 0);
  EXPECT_TRUE(file->contents(static_cast<std::int64_t>(appended)).value_or("?") ==
              content.substr(0, appended));
  // held_ is empty after the rollback, so one byte more than the content has no source.
  EXPECT_FALSE(file->contents(static_cast<std::int64_t>(appended) + 1)) << "nothing past it";
}

TEST_F(FormSpoolFileTest, DirectoryChoiceAndOpenError) {
  setenv("TMPDIR", (dir_ + "/").c_str(), 1);
  auto slash = makeTemp();
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->path().find("//"), std::string::npos);
  slash.reset();

  setenv("TMPDIR", "/nonexistent", 1);
  // Called directly because makeTemp() would record the expected error as a test failure.
  auto missing = SpoolFile::create();
  ASSERT_FALSE(missing);
  const std::string text = missing.error().text();
  const std::string head = "open /nonexistent/", tail = ": no such file or directory";
  EXPECT_TRUE(text.starts_with(head) && text.ends_with(tail) &&
              isTempName(text.substr(head.size(), text.size() - head.size() - tail.size())))
      << missing.error().text();

  setenv("TMPDIR", "", 1);
  // This file lies outside dir_, so its removal rests on the destructor alone.
  auto fallback = makeTemp();
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->path().starts_with("/tmp/multipart-"));
  setenv("TMPDIR", dir_.c_str(), 1);
}

}  // namespace
}  // namespace form
