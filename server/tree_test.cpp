#include "server/tree.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/scratch_dir.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::listTree;
using testsupport::modeOf;

// Runs each test in a fresh, empty working directory (the storage root is relative),
// with a known umask; puts the old directory and umask back afterwards.
class StorageTree : public ::testing::Test {
 protected:
  StorageTree() {
    dir_.enter();
    dir_.setUmask(022);
  }

 private:
  testsupport::ScratchDir dir_{"storage-test"};
};

TEST_F(StorageTree, FirstUploadMakesEveryDirectoryOnce) {
  ::umask(027);
  ASSERT_TRUE(createDirIfNotExist("a/b").has_value());
  EXPECT_EQ(listTree("."), (std::vector<std::string>{"test/", "test/a/", "test/a/b/"}));
  for (const char* d : {"test", "test/a", "test/a/b"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(modeOf(d), 0750u);
  }

  // A second upload into the same directory finds it and makes nothing new.
  struct stat before {};
  ASSERT_EQ(::stat("test/a/b", &before), 0);
  ASSERT_TRUE(createDirIfNotExist("a/b").has_value());
  struct stat after {};
  ASSERT_EQ(::stat("test/a/b", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(listTree("."), (std::vector<std::string>{"test/", "test/a/", "test/a/b/"}));
}

TEST_F(StorageTree, EmptyRelativePathMakesOnlyTheRoot) {
  ASSERT_TRUE(createDirIfNotExist("").has_value());
  EXPECT_EQ(listTree("."), std::vector<std::string>{"test/"});
  EXPECT_EQ(modeOf("test"), 0755u);
}

TEST_F(StorageTree, PathsWithOddStepsAreMadeAsTheFileSystemReadsThem) {
  const struct {
    const char* relativePath;
    std::vector<std::string> want;
  } cases[] = {
      {"a/b/", {"test/", "test/a/", "test/a/b/"}},
      {"a//b", {"test/", "test/a/", "test/a/b/"}},
      {"a/./b", {"test/", "test/a/", "test/a/b/"}},
      {"a/..", {"test/", "test/a/"}},
      {"/abs", {"test/", "test/abs/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relativePath);
    fs::remove_all("test");
    ASSERT_TRUE(createDirIfNotExist(c.relativePath).has_value());
    EXPECT_EQ(listTree("."), c.want);
  }
}

TEST_F(StorageTree, FailuresNameTheStepThatFailed) {
  ASSERT_EQ(::mkdir("test", 0777), 0);
  testsupport::writeFile("test/file", "x");
  const std::string longStep(300, 'n');
  const struct {
    std::string relativePath;
    std::string want;
    int code;
    std::vector<std::string> treeAfter;
  } cases[] = {
      {"file", "mkdir ./test/file: not a directory", ENOTDIR, {"test/", "test/file"}},
      {"file/sub", "mkdir ./test/file: not a directory", ENOTDIR, {"test/", "test/file"}},
      {"file/sub/deeper/", "mkdir ./test/file: not a directory", ENOTDIR, {"test/", "test/file"}},
      {"a\0b"s, "mkdir ./test/a\0b: invalid argument"s, EINVAL, {"test/", "test/file"}},
      // Directories above the failing step stay made.
      {"x/a\0b/c"s,
       "mkdir ./test/x/a\0b: invalid argument"s,
       EINVAL,
       {"test/", "test/file", "test/x/"}},
      // A name too long is found before anything is made.
      {"y/" + longStep + "/z",
       "mkdir ./test/y/" + longStep + ": file name too long",
       ENAMETOOLONG,
       {"test/", "test/file", "test/x/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto made = createDirIfNotExist(c.relativePath);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), c.want);
    EXPECT_EQ(made.error().code(), c.code);
    EXPECT_EQ(listTree("."), c.treeAfter);
  }
}

TEST_F(StorageTree, PathsTooLongForTheSystemMakeNothing) {
  std::string deep;
  for (int i = 0; i < 40000; ++i) deep += "a/";
  // The step a mkdir would fail on first: the first whose path reaches PATH_MAX.
  const std::string path = std::string(kStorageRoot) + deep;
  auto made = createDirIfNotExist(deep);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().text() == "mkdir " + path.substr(0, PATH_MAX) + ": file name too long")
      << made.error().text().size();
  EXPECT_EQ(made.error().code(), ENAMETOOLONG);
  EXPECT_FALSE(fs::exists("test"));

  // The target: a step of filename, or the whole path, too long is the open's error;
  // a directory too long is left to createDirIfNotExist.
  const std::string longName(NAME_MAX + 1, 'n');
  auto steps = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(200, 's') + "/";
    return out + "x";
  };
  const struct {
    std::string relativePath, filename;
    bool fits;
  } cases[] = {
      {"d", longName, false},
      {"d", longName + "/x", false},
      {"d", std::string(NAME_MAX, 'n'), true},
      {"d", steps(20), true},  // 4,030 bytes in all
      {"d", steps(21), false},
      {deep, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename.size());
    auto fits = targetNameFits(c.relativePath, c.filename);
    EXPECT_EQ(fits.has_value(), c.fits);
    if (!fits) {
      EXPECT_EQ(fits.error().text(),
                "open " + targetPath(c.relativePath, c.filename) + ": file name too long");
    }
  }
  EXPECT_FALSE(fs::exists("test"));
}

TEST_F(StorageTree, LinksAreFollowedButNotClimbedBackOutOf) {
  ASSERT_TRUE(createDirIfNotExist("real/sub").has_value());
  fs::create_directories("outside/far");
  fs::create_directory_symlink(fs::absolute("outside/far"), "test/in2");
  fs::create_directory_symlink("real", "test/rel");

  // Through a link, making below its target.
  ASSERT_TRUE(createDirIfNotExist("in2/made").has_value());
  EXPECT_TRUE(fs::is_directory("outside/far/made"));
  ASSERT_TRUE(createDirIfNotExist("rel/sub/x").has_value());
  EXPECT_TRUE(fs::is_directory("test/real/sub/x"));

  const struct {
    const char* target;
    bool climbs;
  } cases[] = {
      {"./test/in2/..", true},
      {"./test/in2/../sib", true},
      {"./test/in2/made/../../x", true},
      {"./test/rel/../real/f", true},
      {"./test/in2/made/../f", false},  // back to the link's target, not past it
      {"./test/real/sub/../f", false},
      {"./test/new/../in2/x", false},
      {"./test/new/../in2/../x", true},  // missing steps are walked by name
      {"./test/in2", false},
      {"./test/in2/made/f", false},  // through a link, never back
      {"./test/in2/..x", false},     // a name that starts with dots is no step back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(climbsBackThroughSymlink(c.target), c.climbs);
  }
  EXPECT_FALSE(fs::exists("test/new"));

  // The walk's own guard: nothing is made beside the link's target.
  auto made = createDirIfNotExist("in2/../sib");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(), "mkdir ./test/in2/..: too many levels of symbolic links");
  EXPECT_FALSE(fs::exists("outside/sib"));
  EXPECT_FALSE(fs::exists("test/sib"));
}

// A walk that goes on from a walked directory takes only the steps after it: the
// path up to it is not looked up again (renamed away meanwhile, it is not missed),
// and what the first walk knew of links still judges a later "..".
TEST_F(StorageTree, WalkGoesOnFromTheDirectoryMadeWithoutWalkingItAgain) {
  fs::create_directories("outside/far");
  ASSERT_TRUE(createDirIfNotExist("").has_value());
  fs::create_directory_symlink(fs::absolute("outside/far"), "test/in");
  auto made = createDirIfNotExist("a/b");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->path(), "./test/a/b");
  fs::create_directories("test/a/b/c");
  fs::rename("test/a", "test/moved");

  struct stat expected {};
  ASSERT_EQ(::stat("test/moved/b/c", &expected), 0);
  auto on = openDirectory("./test/a/b/c/x", 12, "open", "./test/a/b/c/x", &*made);
  ASSERT_TRUE(on.has_value()) << on.error().text();
  struct stat reached {};
  ASSERT_EQ(::fstat(on->get(), &reached), 0);
  EXPECT_EQ(reached.st_ino, expected.st_ino);

  // The directory itself, and the path from the start when it doesn't go on from it.
  const struct {
    std::string path;
    std::size_t length;
    std::string error;  // empty: reached
  } cases[] = {
      {"./test/a/b/x", 11, ""},
      {"./test/a/b//x", 11, ""},
      {"./test/a/bc/x", 12, "open ./test/a/bc/x: no such file or directory"},
      {"./test/a/", 7, ""},
      {"./test/a/b/c/missing/x", 21, "open ./test/a/b/c/missing/x: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto dir = openDirectory(c.path, c.length, "open", c.path, &*made);
    EXPECT_EQ(dir ? "" : dir.error().text(), c.error);
  }

  auto viaLink = createDirIfNotExist("in/deep");
  ASSERT_TRUE(viaLink.has_value()) << viaLink.error().text();
  auto back = openDirectory("./test/in/deep/../../x", 20, "open", "t", &*viaLink);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().text(), "open t: too many levels of symbolic links");
}

TEST_F(StorageTree, MissingRootIsMadeEvenWhenTheFirstStepFails) {
  auto made = createDirIfNotExist("a\0b"s);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(), "mkdir ./test/a\0b: invalid argument"s);
  EXPECT_EQ(listTree("."), std::vector<std::string>{"test/"});
}

TEST_F(StorageTree, ConcurrentRequestsMakingOnePathAllSucceed) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string path = "r" + std::to_string(round) + "/p/q/r/s/t";
    std::latch start(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (auto made = createDirIfNotExist(path); !made) failures[i] = made.error().text();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_TRUE(fs::is_directory("test/" + path));
  }
}

TEST(StorageConfinement, AcceptsOnlyPathsThatStayBelowTheRoot) {
  const struct {
    const char* relativePath;
    const char* filename;
    bool inside;
  } cases[] = {
      {"", "", true},  // the target names the root itself; opening it fails later
      {"", "a.txt", true},
      {"docs", "a.txt", true},
      {"a/../b", "x", true},
      {"/abs", "x", true},
      {"//abs//", "x", true},
      {"a", "../b", true},
      {"a", "..", true},  // back at the root, never above it
      {"a/b", "../../x", true},
      {"./a", "./x", true},
      {"..a", "b..", true},
      {"...", "...", true},
      {"../x", "f", false},
      {"..", "f", false},
      {"a/../../x", "f", false},
      {"./../x", "f", false},
      {"a/b/../../../x", "f", false},
      {"", "..", false},
      {"", "../x", false},
      {"", "/../x", false},
      {"a", "../../x", false},
      {"", "../../x", false},
      {"a/..", "..", false},
      // Climbing out and back in by the root's own name is still a climb out.
      {"../test/x", "f", false},
      {"", "../test/f", false},
      {"a/../../test", "f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("relativePath=") + c.relativePath + " filename=" + c.filename);
    EXPECT_EQ(insideStorageRoot(c.relativePath, c.filename), c.inside);
  }
}

TEST(StorageTargetPath, JoinsWithOneSlashAndNoOtherChange) {
  const struct {
    const char* relativePath;
    const char* filename;
    const char* want;
  } cases[] = {
      {"", "", "./test//"},
      {"", "a.txt", "./test//a.txt"},
      {"docs", "a.txt", "./test/docs/a.txt"},
      {"docs/", "a.txt", "./test/docs//a.txt"},
      {"docs", "", "./test/docs/"},
      {"a/../b", "x/y.txt", "./test/a/../b/x/y.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(targetPath(c.relativePath, c.filename), c.want);
  }
}

}  // namespace
}  // namespace server
