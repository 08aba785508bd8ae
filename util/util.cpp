/*
 * Logs first, because _Exit skips atexit handlers and static destructors.
 */
#include "util/util.hpp"

#include <cstdlib>

#include "util/output.hpp"

namespace util {

void HardHandleErr(const std::optional<Error>& err) {
  if (!err) return;
  LogLine({err->text()});
  std::_Exit(1);
}

}  // namespace util
