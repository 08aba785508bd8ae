// Test fixture: points TMPDIR at a fresh private folder for each test and
// checks that the folder is empty again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace form {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "form-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmpdir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }

  void TearDown() override {
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "temp files left behind";
    if (oldTmpdir_) {
      setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir_);
  }

  // File names in the private folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::optional<std::string> oldTmpdir_;
};

}  // namespace form
