// Texts that are a pure function of the current second (the Date field, the
// form token): formatting them once per request would be wasted work.
#pragma once

#include <ctime>
#include <string>

namespace util {

// make(now), kept per thread and per `make` until `now` names another second.
// The reference stays valid until the same thread's next call with this `make`.
// A memo of a pure function, so one per thread serves every server of the process.
template <std::string (*make)(std::time_t)>
const std::string& OncePerSecond(std::time_t now) {
  thread_local std::time_t second = 0;
  thread_local std::string text;
  if (text.empty() || second != now) {
    text = make(now);
    second = now;
  }
  return text;
}

}  // namespace util
