#include "server/tree.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

namespace server {
namespace {

// Walks the '/'-separated steps of `path`, keeping the depth below the root. Returns
// false as soon as a ".." would remove a step the path never added (one of the root's
// own), since below that point the outcome depends on what the root is called.
bool staysBelowRoot(std::string_view path) {
  std::size_t depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view step = path.substr(start, end - start);
    if (step == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!step.empty() && step != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

enum class Found { directory, other, missing };

// What stands at `path`. A path the system can't look at (a NUL in it, no search
// permission, a name too long) counts as missing, so the mkdir of that step reports why.
Found look(const std::string& path) {
  if (holdsNul(path)) return Found::missing;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Found::missing;
  return S_ISDIR(st.st_mode) ? Found::directory : Found::other;
}

// The parent of `path`: trailing slashes dropped, then the last step and the one slash
// before it. "./test/" gives ".", "a" gives "".
std::string parentOf(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  if (end > 0) --end;
  return std::string(path.substr(0, end));
}

util::Result<void> makeDir(const std::string& path) {
  switch (look(path)) {
    case Found::directory:
      return {};
    case Found::other:
      return std::unexpected(util::fileError("mkdir", path, ENOTDIR));
    case Found::missing:
      break;
  }
  if (std::string parent = parentOf(path); !parent.empty()) {
    if (auto made = makeDir(parent); !made) return made;
  }
  if (holdsNul(path)) return std::unexpected(util::fileError("mkdir", path, EINVAL));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  // Another request may have made it between our look and our mkdir.
  if (look(path) == Found::directory) return {};
  return std::unexpected(util::fileError("mkdir", path, err));
}

}  // namespace

bool insideStorageRoot(std::string_view relativePath, std::string_view filename) {
  // The directory's steps are the first steps of the target's, so one walk judges both.
  std::string target;
  target.reserve(relativePath.size() + 1 + filename.size());
  target.append(relativePath).append("/").append(filename);
  return staysBelowRoot(target);
}

std::string targetPath(std::string_view relativePath, std::string_view filename) {
  std::string path;
  path.reserve(kStorageRoot.size() + relativePath.size() + 1 + filename.size());
  path.append(kStorageRoot).append(relativePath).append("/").append(filename);
  return path;
}

util::Result<void> createDirIfNotExist(std::string_view relativePath) {
  std::string path(kStorageRoot);
  path.append(relativePath);
  return makeDir(path);
}

}  // namespace server
