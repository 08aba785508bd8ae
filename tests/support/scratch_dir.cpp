/*
 * Creates a uniquely named directory and, on destruction, undoes what was changed in the process
 * through it. Each setter saves the old value on its first call only, so repeated calls still
 * restore the original state.
 */
#include "tests/support/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix, const fs::path& parent) {
  std::string pattern =
      ((parent.empty() ? fs::temp_directory_path() : parent) / (std::string(prefix) + "-XXXXXX"))
          .string();
  // mkdtemp overwrites the X's in place, so the pattern then holds the real name. On failure path_
  // stays empty and the destructor removes nothing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Checked before the removal below, which would erase what was left behind.
  for (const auto& sub : mustBeEmpty_) {
    EXPECT_EQ(entries(sub), std::vector<std::string>{}) << "left behind in " << (path_ / sub);
  }
  if (oldUmask_) ::umask(*oldUmask_);
  if (tmpdirSet_) {
    if (oldTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // The error_code overloads keep a filesystem failure from throwing out of the destructor.
  std::error_code ignored;
  if (oldCwd_) fs::current_path(*oldCwd_, ignored);
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

void ScratchDir::enter() {
  if (!oldCwd_) oldCwd_ = fs::current_path();
  fs::current_path(path_);
}

void ScratchDir::useAsTmpdir(const fs::path& sub) {
  if (!tmpdirSet_) {
    // An unset TMPDIR leaves oldTmpdir_ empty while tmpdirSet_ turns true, which tells the
    // destructor to unset it again.
    if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
    tmpdirSet_ = true;
  }
  fs::create_directories(path_ / sub);
  ::setenv("TMPDIR", (path_ / sub).c_str(), 1);
}

void ScratchDir::setUmask(mode_t mask) {
  // umask returns the old mask only by setting a new one.
  const mode_t old = ::umask(mask);
  if (!oldUmask_) oldUmask_ = old;
}

void ScratchDir::expectEmptyAtEnd(const fs::path& sub) { mustBeEmpty_.push_back(sub); }

std::vector<std::string> ScratchDir::entries(const fs::path& sub) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that can't be opened gives an empty list, not an exception.
  for (fs::directory_iterator it(path_ / sub, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
