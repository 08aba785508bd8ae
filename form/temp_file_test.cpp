/*
 * Checks TempFile through what the file system shows: directory listings, fstat and the paths it
 * reports. The fixture adds nothing to its base, which supplies the scratch directory dir_ and the
 * listing entries(). Most tests make a file, write to it, then end its owner by a move, a reset or
 * an assignment and look at which names remain. The last test steers the directory choice by
 * changing TMPDIR for the process.
 */
#include "form/temp_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"

namespace form {
namespace {

class FormTempFileTest : public testsupport::TmpdirTest {};

// "multipart-" and exactly nine decimal digits.
bool isTempName(std::string_view name) {
  // The length comes first: 10 bytes of prefix and 9 digits make 19, so begin() + 10 on the next
  // line stays in range.
  if (name.size() != 19 || !name.starts_with("multipart-")) return false;
  return std::all_of(name.begin() + 10, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ASSERT macros can't be used in a function that returns a value, so a failure is recorded here
// and nullopt tells the caller to stop with its own ASSERT_TRUE.
std::optional<TempFile> makeTemp() {
  auto r = TempFile::create();
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return std::nullopt;
  return std::move(*r);
}

TEST_F(FormTempFileTest, NameModeAndRemoval) {
  auto file = makeTemp();
  ASSERT_TRUE(file);
  // The extra 1 skips the slash between the directory and the name.
  const std::string name = file->path().substr(dir_.size() + 1);
  EXPECT_EQ(file->path().substr(0, dir_.size() + 1), dir_ + "/");
  EXPECT_TRUE(isTempName(name)) << name;
  struct stat st {};
  ASSERT_EQ(fstat(file->fd(), &st), 0);
  // The mask leaves out the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(file->append("abc"));
  EXPECT_EQ(entries(), std::vector<std::string>{name});

  // The optional still holds the moved-from object, so the reset below runs that object's
  // destructor while `moved` owns the file.
  TempFile moved = std::move(*file);
  file.reset();
  EXPECT_EQ(entries(), std::vector<std::string>{name}) << "a moved-from file removes nothing";
  { TempFile gone = std::move(moved); }
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(FormTempFileTest, ReleaseKeepsTheFile) {
  auto file = makeTemp();
  ASSERT_TRUE(file);
  // Copied now because the reset below destroys the object the path is read from.
  const std::string path = file->path();
  file->release();
  EXPECT_EQ(file->fd(), -1);
  file.reset();
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  // Nothing owns the file after release(), so the test removes it itself.
  unlink(path.c_str());
}

// An unnamed file that outgrows the allowance takes a name instead of being copied.
TEST_F(FormTempFileTest, UnnamedFileTakesAName) {
  auto unnamed = TempFile::createUnnamed();
  ASSERT_TRUE(unnamed) << unnamed.error().text();
  ASSERT_TRUE(unnamed->append("early"));
  // Five bytes are already written, yet the listing stays empty: the file has no name so far.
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
  // Five bytes from before the naming and five from after it make the 10 asked for, so both
  // appends went to one file.
  EXPECT_EQ(unnamed->contents(10).value_or("?"), "early late");
  // Assigning over the result drops the named file, and its replacement has no name, so an empty
  // listing shows the removal.
  unnamed = TempFile::createUnnamed();
  EXPECT_EQ(entries(), std::vector<std::string>{}) << "removed like any named temp file";
}

// Space reserved ahead of the appends never shows in the file's size or content,
// and trimReserve() gives it back, whichever way the file was made.
TEST_F(FormTempFileTest, ReservedSpaceIsGivenBack) {
  // The shift binds before the or: 3 MiB plus 5 bytes, 3145733, so the size falls on no block
  // boundary.
  std::string content(3 << 20 | 5, '\0');
  // i * 31 alone would repeat every 256 bytes; the i / 97 term drifts, so a piece written at the
  // wrong place shows.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 97);
  // Gives the logical size and the bytes allocated; st_blocks counts units of 512 bytes.
  const auto allocated = [](const TempFile& f) {
    struct stat st {};
    EXPECT_EQ(fstat(f.fd(), &st), 0);
    return std::pair<off_t, off_t>{st.st_size, st.st_blocks * 512};
  };
  for (const bool unnamed : {false, true}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    auto made = unnamed ? TempFile::createUnnamed() : TempFile::create();
    ASSERT_TRUE(made) << made.error().text();
    TempFile& file = *made;
    off_t mostAhead = 0;
    // One byte more than 64 KiB, so later appends start off page boundaries. It takes 48 appends,
    // the last of 65494 bytes, where substr cuts the piece short.
    for (std::size_t at = 0; at < content.size(); at += 65537) {
      const std::string_view piece = std::string_view(content).substr(at, 65537);
      ASSERT_TRUE(file.append(piece));
      const auto [size, blocks] = allocated(file);
      ASSERT_EQ(size, static_cast<off_t>(at + piece.size()));
      mostAhead = std::max(mostAhead, blocks - size);
    }
    EXPECT_GE(mostAhead, 1 << 20) << "nothing was reserved: the trim below proves nothing";
    file.trimReserve();
    const auto [size, blocks] = allocated(file);
    EXPECT_EQ(size, static_cast<off_t>(content.size()));
    EXPECT_LT(blocks - size, 64 << 10) << blocks;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of content.
    EXPECT_TRUE(file.contents(size).value_or("?") == content);
    ASSERT_TRUE(file.append("tail")) << "appends go on after a trim";
    EXPECT_TRUE(file.contents(size + 4).value_or("?") == content + "tail");
  }
}

TEST_F(FormTempFileTest, DirectoryChoiceAndOpenError) {
  setenv("TMPDIR", (dir_ + "/").c_str(), 1);
  auto slash = makeTemp();
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->path().find("//"), std::string::npos);
  slash.reset();

  setenv("TMPDIR", "/nonexistent", 1);
  auto missing = TempFile::create();
  ASSERT_FALSE(missing);
  const std::string text = missing.error().text();
  const std::string head = "open /nonexistent/", tail = ": no such file or directory";
  // The name differs from run to run, so the text is checked as a fixed head, a fixed tail and a
  // name between them. The head is tested first, which keeps the substr offset within the text.
  EXPECT_TRUE(text.starts_with(head) && text.ends_with(tail) &&
              isTempName(text.substr(head.size(), text.size() - head.size() - tail.size())))
      << missing.error().text();

  setenv("TMPDIR", "", 1);
  auto fallback = makeTemp();
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->path().starts_with("/tmp/multipart-"));
  // setenv changes the whole process, so the variable points at the scratch directory again before
  // the test ends.
  setenv("TMPDIR", dir_.c_str(), 1);
}

}  // namespace
}  // namespace form
