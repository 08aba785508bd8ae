// Waiting for something another thread or process brings about: the condition is
// polled until it holds, within a bound generous enough for a loaded machine, so a
// test waits for the event itself instead of sleeping for a while and hoping.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Far beyond what anything the tests wait for takes even on a busy machine, and
// still short of CTest's time-outs.
inline constexpr std::chrono::milliseconds kGenerousWait = std::chrono::seconds(30);

// True as soon as done() returns true; false when it still doesn't after `bound`.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds bound = kGenerousWait) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
