// The outcome of a system call (or of a few made as one step) inside util/ and
// server/: a value, or the errno it failed with. Public functions turn a failure
// into a util::Error with the system's own text (FileError) before it leaves them.
#pragma once

#include <cerrno>
#include <expected>
#include <string_view>

#include "util/error.hpp"

namespace util {

struct SysError {
  int err = 0;
  bool operator==(const SysError&) const = default;
};

template <class T>
using SysResult = std::expected<T, SysError>;

inline std::unexpected<SysError> SysFail(int err) { return std::unexpected(SysError{err}); }
// The errno the system call just made failed with.
inline std::unexpected<SysError> LastSysError() { return SysFail(errno); }

// "<op> <path>: <reason>" for a failed system call.
inline Error FileError(std::string_view op, std::string_view path, SysError e) {
  return FileError(op, path, e.err);
}

}  // namespace util
