// Fuzz target: confinement and target formation. The first input byte says how many
// of the following bytes are relativePath; the rest is filename. An accepted pair must
// never resolve outside the storage root; that is checked here with a resolver of our
// own that walks the whole target path from the working directory like a file system
// that sees only names would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/tree.hpp"

namespace {

// The steps of `path` resolved lexically from the working directory. `climbedAboveRoot`
// is set when at any moment the walk stood above the first step (the root's own).
struct Resolved {
  std::vector<std::string_view> steps;
  bool leftCwd = false;
  bool climbedAboveRoot = false;
};

Resolved resolve(std::string_view path) {
  Resolved r;
  std::size_t depth = 0;  // steps below the working directory, may go "negative" via leftCwd
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (r.steps.empty()) {
        r.leftCwd = true;
      } else {
        r.steps.pop_back();
      }
    } else {
      r.steps.push_back(step);
    }
    depth = r.steps.size();
    // The root is the first step "test"; standing at depth 0 after it means above it.
    if (depth == 0) r.climbedAboveRoot = true;
  }
  return r;
}

bool insideRoot(const Resolved& r) {
  return !r.leftCwd && !r.steps.empty() && r.steps.front() == "test";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t relLen = std::min<std::size_t>(data[0], all.size());
  const std::string_view rel = all.substr(0, relLen);
  const std::string_view name = all.substr(relLen);

  const std::string target = server::targetPath(rel, name);
  if (target != std::string(server::kStorageRoot) + std::string(rel) + "/" + std::string(name))
    __builtin_trap();

  const bool accepted = server::insideStorageRoot(rel, name);
  const std::string dirPath = std::string(server::kStorageRoot) + std::string(rel);
  const Resolved dir = resolve(dirPath);
  const Resolved file = resolve(target);
  // The property that matters: nothing accepted lands outside the root.
  if (accepted && (!insideRoot(dir) || !insideRoot(file))) __builtin_trap();
  // And the promised rule exactly: refused iff some ".." climbs above the root.
  if (accepted != (!dir.climbedAboveRoot && !file.climbedAboveRoot)) __builtin_trap();
  return 0;
}
