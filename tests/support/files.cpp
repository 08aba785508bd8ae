/*
 * Reads, writes and lists what is on disk, in binary mode so that no byte is translated.
 */
#include "tests/support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace testsupport {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open leaves nothing to iterate over, hence the empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> listTree(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    names.push_back(std::filesystem::relative(e.path(), root).string() +
                    (e.is_directory() ? "/" : ""));
  }
  // The slash is already part of the name here, so "a.txt" sorts before "a/", and "a/" before
  // "a/b".
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks off the file type: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace testsupport
