#include "server/tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Runs each test in a fresh, empty working directory (the storage root is relative),
// with a known umask; puts the old directory and umask back afterwards.
class StorageTree : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "storage-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir_ = tmpl;
    fs::current_path(dir_);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  // Every path below `root`, relative to it, with a trailing '/' on directories.
  static std::vector<std::string> listTree(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      names.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static mode_t modeOf(const char* path) {
    struct stat st {};
    EXPECT_EQ(::stat(path, &st), 0) << path;
    return st.st_mode & 07777;
  }

 private:
  fs::path old_;
  fs::path dir_;
  mode_t oldMask_ = 0;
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
  std::ofstream("test/file") << "x";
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
      {"y/" + longStep + "/z",
       "mkdir ./test/y/" + longStep + ": file name too long",
       ENAMETOOLONG,
       {"test/", "test/file", "test/x/", "test/y/"}},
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
