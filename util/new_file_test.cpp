/*
 * Runs NewFile against a real scratch directory and compares its entries to see which names exist
 * at each point. drawing() replaces random names with a fixed list, so a collision happens on a
 * chosen try. Assigning an empty NewFile drops a file early, which shows whether its name goes or
 * stays. Lasting names are unlinked by hand before a test ends, as the fixture expects an empty
 * folder.
 */
#include "util/new_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own, which must be empty again at the end.
class UtilNewFileTest : public testing::Test {
 protected:
  UtilNewFileTest() { root_.expectEmptyAtEnd(); }
  void SetUp() override {
    // O_PATH is enough, since the descriptor only serves as the base for the *at calls.
    dir_ = UniqueFd(::open(root_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  std::vector<std::string> names() const { return root_.entries(); }
  // Draws the given names in turn, then "spare".
  static NewFile::NameDraw drawing(std::vector<std::string> names) {
    // The position lives in the closure, so successive tries within one call move along the list.
    return [names = std::move(names), next = std::size_t{0}]() mutable {
      return next < names.size() ? names[next++] : std::string("spare");
    };
  }

  // Declared before dir_, so the descriptor is closed before the folder's destructor runs.
  testsupport::ScratchDir root_{"util-temp"};
  UniqueFd dir_;
};

TEST_F(UtilNewFileTest, RandomCharsComeFromTheAlphabet) {
  const std::string s = RandomChars("ab", 64);
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("ab"), std::string::npos);
  // In 64 draws from two letters, a given one is missing with a chance of 1 in 2^64, so these
  // checks don't fail by luck.
  EXPECT_NE(s.find('a'), std::string::npos);
  EXPECT_NE(s.find('b'), std::string::npos);
  EXPECT_NE(RandomChars(kAlphanumerics, 16), RandomChars(kAlphanumerics, 16));
}

// A taken name is skipped, never replaced; the failure names the last one tried.
TEST_F(UtilNewFileTest, NamedCreationDrawsPastTakenNames) {
  { UniqueFd taken(::openat(dir_.get(), "taken", O_WRONLY | O_CREAT, 0600)); }
  {
    auto made = NewFile::createNamed(dir_.get(), drawing({"taken", "fresh"}), O_WRONLY, 0600, 3);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name(), "fresh");
    EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "taken"}));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"taken"}) << "dropped with its name";

  // Two tries for two taken names: a third would draw "spare" and succeed.
  auto none = NewFile::createNamed(dir_.get(), drawing({"taken", "taken"}), O_WRONLY, 0600, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().err, util::SysError{EEXIST});
  EXPECT_EQ(none.error().name, "taken");
  // The parent folder doesn't exist, so the first open fails with ENOENT and ends the loop with
  // four tries left.
  auto missing = NewFile::createNamed(dir_.get(), drawing({"no/such"}), O_WRONLY, 0600, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, util::SysError{ENOENT}) << "only a taken name is drawn again";
  EXPECT_EQ(missing.error().name, "no/such");
  ASSERT_EQ(::unlinkat(dir_.get(), "taken", 0), 0);
}

// An unnamed file is seen by nobody, takes a temporary name past taken ones, and
// keeps its content when it is renamed over a lasting name.
TEST_F(UtilNewFileTest, UnnamedFileTakesNamesInTurn) {
  // Nothing is drawn where the file system can make unnamed files; on one that can't, the file
  // would be called "spare" and the checks for no name would fail.
  auto made = NewFile::create(dir_.get(), drawing({}), O_RDWR, 0600, 3);
  ASSERT_TRUE(made);
  ASSERT_EQ(::write(made->fd(), "abc", 3), 3);
  EXPECT_EQ(made->name(), "");
  EXPECT_EQ(names(), std::vector<std::string>{});

  { UniqueFd taken(::openat(dir_.get(), "taken", O_WRONLY | O_CREAT, 0600)); }
  EXPECT_EQ(made->linkAs("taken"), util::SysFail(EEXIST));
  EXPECT_TRUE(made->giveName(drawing({"taken", "hidden"}), 2).has_value());
  EXPECT_EQ(made->name(), "hidden");
  EXPECT_EQ(made->giveName(drawing({"other"}), 2), util::SysFail(EINVAL))
      << "a named file keeps its name";
  EXPECT_TRUE(made->renameOver("taken").has_value());
  EXPECT_EQ(made->name(), "");
  made = NewFile();
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
  // The file called "taken" was empty before, so a size of 3 shows that the rename replaced it.
  EXPECT_EQ(fs::file_size(root_ / "taken"), 3u);

  auto linked = NewFile::createUnnamed(dir_.get(), ".", O_WRONLY, 0600);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->linkAs("lasting").has_value());
  linked = NewFile();
  EXPECT_EQ(names(), (std::vector<std::string>{"lasting", "taken"})) << "a lasting name stays";

  auto kept = NewFile::createNamed(dir_.get(), drawing({"kept"}), O_WRONLY, 0600, 1);
  ASSERT_TRUE(kept);
  kept->keep();
  // Neither the move nor the drop after it may bring back the removal that keep() called off.
  NewFile moved = std::move(*kept);
  moved = NewFile();
  EXPECT_EQ(names(), (std::vector<std::string>{"kept", "lasting", "taken"}));
  for (const char* name : {"kept", "lasting", "taken"}) ::unlinkat(dir_.get(), name, 0);
}

}  // namespace
}  // namespace util
