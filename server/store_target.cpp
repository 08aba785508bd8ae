#include "server/store_target.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace server {
namespace {

// Longest part of the target's name kept in a hidden name, so that "." + part +
// ".upload-XXXXXX" fits the 255-byte limit of one step.
constexpr std::size_t kHiddenNameKeep = 240;

util::Error openError(const std::string& target, int err) {
  return util::FileError("open", target, err);
}

}  // namespace

util::Result<StoreTarget> checkStoreTarget(const std::string& target, const WalkedDirectory* from) {
  if (target.empty()) return std::unexpected(openError(target, ENOENT));
  if (target.find('\0') != std::string::npos) return std::unexpected(openError(target, EINVAL));
  if (target.size() >= PATH_MAX) return std::unexpected(openError(target, ENAMETOOLONG));

  // The last step is what follows the last slash once trailing slashes are set aside;
  // a trailing slash makes the open a directory's. A directory that can't take a new
  // file is found when the new file is made, before anything is visible.
  std::size_t end = target.find_last_not_of('/');
  if (end == std::string::npos) return std::unexpected(openError(target, EISDIR));
  bool trailingSlash = end + 1 < target.size();
  std::size_t slash = target.rfind('/', end);
  std::size_t dirLength = slash == std::string::npos ? 0 : slash + 1;
  std::string name = target.substr(dirLength, end + 1 - dirLength);

  // Walked step by step like the tree, so a ".." never goes back through a link.
  auto dir = openDirectory(target, dirLength, "open", target, from);
  if (!dir) return std::unexpected(dir.error());
  if (trailingSlash) return std::unexpected(openError(target, EISDIR));

  StoreTarget checked{std::move(*dir), {}, std::move(name), std::nullopt};
  if (::fstat(checked.dir.get(), &checked.dirStat) != 0) {
    return std::unexpected(openError(target, errno));
  }
  struct stat st {};
  if (::fstatat(checked.dir.get(), checked.name.c_str(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(openError(target, EISDIR));
    if (::faccessat(checked.dir.get(), checked.name.c_str(), W_OK, AT_EACCESS) != 0) {
      return std::unexpected(openError(target, errno));
    }
    checked.existingMode = st.st_mode;
  } else if (errno != ENOENT) {
    return std::unexpected(openError(target, errno));
  }
  return checked;
}

std::string hiddenNameFor(std::string_view name) {
  std::string hidden = ".";
  hidden.append(name.substr(0, kHiddenNameKeep))
      .append(".upload-")
      .append(util::RandomChars(util::kAlphanumerics, 6));
  return hidden;
}

util::SysResult<util::NewFile> createBeside(int dirFd, const std::string& name, bool named) {
  auto draw = [&name] { return hiddenNameFor(name); };
  auto made = named ? util::NewFile::createNamed(dirFd, draw, O_WRONLY, 0666, kHiddenNameTries)
                    : util::NewFile::create(dirFd, draw, O_WRONLY, 0666, kHiddenNameTries);
  if (!made) return std::unexpected(made.error().err);
  return std::move(*made);
}

util::SysResult<mode_t> newFileMode(int dirFd, const std::string& name) {
  auto probe = createBeside(dirFd, name, false);
  if (!probe) return std::unexpected(probe.error());
  struct stat st {};
  if (::fstat(probe->fd(), &st) != 0) return util::LastSysError();
  return st.st_mode & 07777;
}

}  // namespace server
