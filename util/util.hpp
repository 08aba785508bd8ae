// The fatal error check: for errors after which the process can't go on.
#pragma once

#include <optional>

#include "util/error.hpp"

namespace util {

// No error: returns at once and writes nothing. An error: writes one log line
// whose message is the error's text alone, then ends the process with exit
// status 1 at once (no clean-up of other tasks, no further flushing).
void HardHandleErr(const std::optional<Error>& err);

}  // namespace util
