// Whole files read and written as bytes, for tests that check what landed on disk.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The file's bytes; empty when it can't be read.
std::string readFile(const std::filesystem::path& path);

// Replaces the file's content with `bytes` (made when missing).
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Every name below `root`, hidden ones included, relative to it, sorted;
// directories end in '/'.
std::vector<std::string> listTree(const std::filesystem::path& root);

// The permission bits (and set-id and sticky bits) of `path`; a failed stat fails
// the test.
mode_t modeOf(const std::filesystem::path& path);

}  // namespace testsupport
