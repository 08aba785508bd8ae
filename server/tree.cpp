#include "server/tree.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <vector>

#include "util/dot_steps.hpp"
#include "util/sys_result.hpp"

namespace server {
namespace {

// Longest step and (with its terminating NUL) longest path the system takes.
constexpr std::size_t kNameMax = NAME_MAX;
constexpr std::size_t kPathMax = PATH_MAX;

// One step of a path: path[begin, end), and where the step after it begins (the
// path's size when it is the last one).
struct Step {
  std::size_t begin, end, next;
  std::string_view name(std::string_view path) const { return path.substr(begin, end - begin); }
  bool last(std::string_view path) const { return next >= path.size(); }
  // The path a failure at this step names, as a walk that makes each parent first
  // finds it: up to the one slash before the next step, or the whole path, trailing
  // slashes and all, for the last step.
  std::string_view errorPath(std::string_view path) const {
    return last(path) ? path : path.substr(0, next - 1);
  }
};

// Calls each(step) for the non-empty steps of `path` in order until it returns false.
template <class Each>
void forEachStep(std::string_view path, Each each) {
  std::size_t begin = path.find_first_not_of('/');
  while (begin != std::string_view::npos && begin < path.size()) {
    std::size_t end = std::min(path.find('/', begin), path.size());
    std::size_t next = std::min(path.find_first_not_of('/', end), path.size());
    if (!each(Step{begin, end, next})) return;
    begin = next;
  }
}

// The path of the first step a system call would call too long: a name over
// NAME_MAX, or a path to it that reaches PATH_MAX. Empty when all fit.
std::optional<std::string_view> firstTooLong(std::string_view path) {
  std::optional<std::string_view> found;
  forEachStep(path, [&](const Step& s) {
    if (s.end - s.begin > kNameMax || s.errorPath(path).size() >= kPathMax) {
      found = s.errorPath(path);
    }
    return !found;
  });
  return found;
}

enum class Mode {
  Make,   // make each missing directory
  Open,   // every step must exist
  Check,  // judge ".." steps only; missing steps are walked as names
};

struct WalkFailure {
  util::SysError why;
  std::string_view at;  // the failing step's errorPath
};

// One step opened: a directory, and whether it was reached through a symbolic link.
struct Opened {
  util::UniqueFd fd;
  bool viaLink = false;
  util::SysError why;   // when fd is empty
  bool notDir = false;  // when fd is empty: it exists and is something else
};

Opened openStep(int dir, const char* name) {
  Opened o;
  o.fd.reset(util::RetryOnEintr(
      [&] { return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (o.fd) return o;
  o.why = {errno};
  if (o.why.err != ENOTDIR && o.why.err != ELOOP) return o;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    o.why = {errno};
    return o;
  }
  if (!S_ISLNK(st.st_mode)) {
    o.why = {ENOTDIR};
    o.notDir = true;
    return o;
  }
  // The operator's links inside the tree are followed.
  o.fd.reset(
      util::RetryOnEintr([&] { return ::openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  o.viaLink = static_cast<bool>(o.fd);
  if (!o.fd) {
    o.why = {errno};
    o.notDir = o.why.err == ENOTDIR;
  }
  return o;
}

bool outOfDescriptors(util::SysError e) {
  return e.err == EMFILE || e.err == ENFILE || e.err == ENOMEM;
}

// The directory a walk stands in and how it got there.
struct Walked {
  util::UniqueFd fd;
  std::vector<bool> viaLink;
};

// Walks `path` one step at a time from `from` (its steps taken as relative to it), else from
// the working directory (or from "/" for an absolute path), holding at most the descriptor of
// the directory it stands in (and the last existing one while `check` walks through missing
// steps). Each level remembers only whether it was reached through a link, so a deep path
// costs a bit per level. Returns the directory the whole path names.
std::expected<Walked, WalkFailure> walk(std::string_view path, Mode mode,
                                        const WalkedDirectory* from = nullptr) {
  util::UniqueFd current;  // empty: `from`, else the working directory
  if (!from && path.starts_with('/')) {
    current.reset(util::RetryOnEintr([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!current) return std::unexpected(WalkFailure{{errno}, path.substr(0, 1)});
  }
  std::vector<bool> viaLink;
  if (from) viaLink = from->viaLink();
  const int start = from ? from->fd() : AT_FDCWD;
  std::size_t missingDepth = 0;  // check: levels below `current` that don't exist
  char name[kNameMax + 1];
  std::optional<WalkFailure> failure;
  auto fail = [&](util::SysError why, const Step& s) {
    failure = WalkFailure{why, s.errorPath(path)};
    return false;
  };
  auto at = [&] { return current ? current.get() : start; };

  forEachStep(path, [&](const Step& s) {
    const std::string_view step = s.name(path);
    if (step == ".") return true;
    if (step == "..") {
      if (missingDepth > 0) {
        --missingDepth;
        return true;
      }
      if (!viaLink.empty()) {
        // Back from a link's target would lead to the target's parent, not to the
        // directory the link stands in.
        if (viaLink.back()) return fail({ELOOP}, s);
        viaLink.pop_back();
      }
      util::UniqueFd up(util::RetryOnEintr(
          [&] { return ::openat(at(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
      if (!up) return mode == Mode::Check ? false : fail({errno}, s);
      current = std::move(up);
      return true;
    }
    if (missingDepth > 0) {
      ++missingDepth;
      return true;
    }
    if (step.size() > kNameMax || step.find('\0') != std::string_view::npos) {
      if (mode == Mode::Check) {
        ++missingDepth;
        return true;
      }
      return fail({step.size() > kNameMax ? ENAMETOOLONG : EINVAL}, s);
    }
    step.copy(name, step.size());
    name[step.size()] = '\0';

    Opened o = openStep(at(), name);
    if (!o.fd) {
      switch (mode) {
        case Mode::Check:
          ++missingDepth;
          return true;
        case Mode::Open:
          return fail(o.why, s);
        case Mode::Make:
          if (o.notDir || outOfDescriptors(o.why)) return fail(o.why, s);
          if (::mkdirat(at(), name, 0777) == 0) {
            o = openStep(at(), name);
            if (!o.fd) return fail(o.why, s);
          } else {
            // Another request may have made it between our look and our mkdir.
            // If it still can't be entered, mkdir's own failure says why when
            // what is there is no directory (or went again); any other failure
            // of the second look (a network file system without quorum answers
            // "file exists" to mkdir but can't look it up) is the reason.
            const util::SysError mkdirWhy{errno};
            o = openStep(at(), name);
            if (!o.fd) {
              const int err = o.why.err;
              const bool noDirectory = o.notDir || err == ENOENT || err == ENOTDIR || err == ELOOP;
              return fail(noDirectory ? mkdirWhy : o.why, s);
            }
          }
          break;
      }
    }
    current = std::move(o.fd);
    viaLink.push_back(o.viaLink);
    return true;
  });

  if (failure) return std::unexpected(*failure);
  if (!current) {
    current.reset(util::RetryOnEintr([&] {
      return from ? ::fcntl(from->fd(), F_DUPFD_CLOEXEC, 0)
                  : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!current) return std::unexpected(WalkFailure{errno, path});
  }
  return Walked{std::move(current), std::move(viaLink)};
}

}  // namespace

bool insideStorageRoot(std::string_view relativePath, std::string_view filename) {
  // The directory's steps are the first steps of the target's, so one walk judges both.
  // A ".." that removes a step the path never added (one of the root's own) fails:
  // below that point the outcome depends on what the root is called.
  std::string target;
  target.reserve(relativePath.size() + 1 + filename.size());
  target.append(relativePath).append("/").append(filename);
  return !util::ResolveDotSteps(target).climbedOut;
}

std::string targetPath(std::string_view relativePath, std::string_view filename) {
  std::string path;
  path.reserve(kStorageRoot.size() + relativePath.size() + 1 + filename.size());
  path.append(kStorageRoot).append(relativePath).append("/").append(filename);
  return path;
}

bool climbsBackThroughSymlink(std::string_view target) {
  // Only a ".." step can go back, and a walk costs a lookup per step: on a network
  // file system each is a round trip, so a target without one is not walked.
  bool goesBack = false;
  forEachStep(target, [&](const Step& s) {
    goesBack = s.name(target) == "..";
    return !goesBack;
  });
  if (!goesBack) return false;
  auto walked = walk(target, Mode::Check);
  return !walked && walked.error().why.err == ELOOP;
}

util::Result<void> targetNameFits(std::string_view relativePath, std::string_view filename) {
  std::string dir(kStorageRoot);
  dir.append(relativePath);
  if (firstTooLong(dir)) return {};
  const std::string target = targetPath(relativePath, filename);
  bool fits = target.size() < kPathMax;
  forEachStep(filename, [&](const Step& s) {
    fits = fits && s.end - s.begin <= kNameMax;
    return fits;
  });
  if (!fits) return std::unexpected(util::FileError("open", target, ENAMETOOLONG));
  return {};
}

util::Result<WalkedDirectory> createDirIfNotExist(std::string_view relativePath) {
  std::string path(kStorageRoot);
  path.append(relativePath);
  if (auto tooLong = firstTooLong(path)) {
    return std::unexpected(util::FileError("mkdir", *tooLong, ENAMETOOLONG));
  }
  auto walked = walk(path, Mode::Make);
  if (!walked)
    return std::unexpected(util::FileError("mkdir", walked.error().at, walked.error().why));
  return WalkedDirectory(std::move(walked->fd), std::move(path), std::move(walked->viaLink));
}

util::Result<util::UniqueFd> openDirectory(std::string_view path, std::size_t length,
                                           std::string_view op, std::string_view errorPath,
                                           const WalkedDirectory* from) {
  path = path.substr(0, length);
  // Only a path that continues `from`'s at a step's boundary goes on from it.
  if (from) {
    const std::string_view walked = from->path();
    const bool continues =
        path.starts_with(walked) &&
        (path.size() == walked.size() || path[walked.size()] == '/' || walked.ends_with('/'));
    if (continues) {
      path.remove_prefix(walked.size());
    } else {
      from = nullptr;
    }
  }
  auto reached = walk(path, Mode::Open, from);
  if (!reached) return std::unexpected(util::FileError(op, errorPath, reached.error().why));
  return std::move(reached->fd);
}

}  // namespace server
