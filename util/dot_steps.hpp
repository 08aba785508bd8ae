// Resolving the "." and ".." steps of a '/'-separated path by its text alone:
// the router's canonical paths and the storage root's confinement check.
#pragma once

#include <string_view>
#include <vector>

namespace util {

struct DotSteps {
  // The steps left, in order: none is empty, "." or "..".
  std::vector<std::string_view> steps;
  // Some ".." found no step before it to remove (and was dropped).
  bool climbedOut = false;
};

// Walks the steps of `path` (views into it): empty and "." steps are dropped,
// and each ".." removes the step before it.
DotSteps ResolveDotSteps(std::string_view path);

}  // namespace util
