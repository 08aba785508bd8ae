// A fresh directory of one test's own, removed with all it holds when the test
// ends. For the test's life it can also be the working directory, the temporary
// directory (TMPDIR) and the owner of the umask; each comes back as it was. A
// test that must leave no files behind (temporary files, say) asks for a folder
// to be checked empty at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class ScratchDir {
 public:
  // Made below `parent` (the system's temporary directory when empty), named
  // `prefix` and a unique tail.
  explicit ScratchDir(std::string_view prefix = "scratch",
                      const std::filesystem::path& parent = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  // The working directory until the end.
  void enter();
  // TMPDIR names path()/sub, made here, until the end.
  void useAsTmpdir(const std::filesystem::path& sub = {});
  // The process umask until the end.
  void setUmask(mode_t mask);
  // At the end, path()/sub must hold nothing: a failure lists what was left behind.
  void expectEmptyAtEnd(const std::filesystem::path& sub = {});

  // Names directly in path()/sub, sorted.
  std::vector<std::string> entries(const std::filesystem::path& sub = {}) const;

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> oldCwd_;
  bool tmpdirSet_ = false;
  std::optional<std::string> oldTmpdir_;
  std::optional<mode_t> oldUmask_;
  std::vector<std::filesystem::path> mustBeEmpty_;
};

// TMPDIR at a fresh folder of the test's own, which must be empty again when the
// test ends (no temporary file left behind).
class TmpdirTest : public testing::Test {
 protected:
  TmpdirTest() {
    scratch_.useAsTmpdir();
    scratch_.expectEmptyAtEnd();
  }

  // Names in the folder, sorted.
  std::vector<std::string> entries() const { return scratch_.entries(); }

  ScratchDir scratch_{"tmpdir-test"};
  const std::string dir_ = scratch_.path().string();
};

}  // namespace testsupport
