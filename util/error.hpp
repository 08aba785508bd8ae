// Error values: what failed, in the exact words the server prints.
//
// Every operation that can fail returns util::Result<T>; callers test it at once.
// The text is what the console or log shows; the code is the errno for failures
// that came from a system call (0 otherwise), so tests and callers can branch on
// the reason without parsing text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace util {

class Error {
 public:
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}

  const std::string& text() const noexcept { return text_; }
  int code() const noexcept { return code_; }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  int code_;
};

template <class T>
using Result = std::expected<T, Error>;

// The lower-case wording the server uses for an errno value, such as
// "no such file or directory". Unknown values read "errno N".
std::string ErrnoText(int err);

// "<op> <path>: <reason>", the shape of every file-operation error. The path is
// kept exactly as given (raw bytes, NUL included).
Error FileError(std::string_view op, std::string_view path, int err);

inline std::unexpected<Error> Fail(std::string text, int code = 0) {
  return std::unexpected(Error(std::move(text), code));
}

}  // namespace util
