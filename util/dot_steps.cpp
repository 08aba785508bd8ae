/*
 * Resolves a path in one pass, using the result vector as a stack: "a/../../b" pushes "a", pops
 * it, notes the climb and ends with "b".
 */
#include "util/dot_steps.hpp"

namespace util {

DotSteps ResolveDotSteps(std::string_view path) {
  DotSteps out;
  std::size_t pos = 0;
  // `<=` lets the final step, even an empty one, be handled before `pos` passes the end.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view step = path.substr(pos, end - pos);
    if (step == "..") {
      if (out.steps.empty()) {
        out.climbedOut = true;
      } else {
        out.steps.pop_back();
      }
    } else if (!step.empty() && step != ".") {
      out.steps.push_back(step);
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace util
