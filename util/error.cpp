/*
 * Turns errno values into lower-case texts and builds file errors from them. FileError puts the
 * operation and path before the text that ErrnoText gives, and hands the number on to the Error
 * beside the message.
 */
#include "util/error.hpp"

#include <cerrno>

namespace util {

std::string ErrnoText(int err) {
  // Our own table: strerror() capitalises and its wording varies by C library.
  switch (err) {
    case EPERM:
      return "operation not permitted";
    case ENOENT:
      return "no such file or directory";
    case EINTR:
      return "interrupted system call";
    case EIO:
      return "input/output error";
    case EBADF:
      return "bad file descriptor";
    // On Linux EWOULDBLOCK has the same value, so it gets this text too; a case of its own would
    // be a duplicate label there.
    case EAGAIN:
      return "resource temporarily unavailable";
    case ENOMEM:
      return "cannot allocate memory";
    case EACCES:
      return "permission denied";
    case EFAULT:
      return "bad address";
    case EBUSY:
      return "device or resource busy";
    case EEXIST:
      return "file exists";
    case EXDEV:
      return "invalid cross-device link";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case EINVAL:
      return "invalid argument";
    case ENFILE:
      return "too many open files in system";
    case EMFILE:
      return "too many open files";
    case ETXTBSY:
      return "text file busy";
    case EFBIG:
      return "file too large";
    case ENOSPC:
      return "no space left on device";
    case ESPIPE:
      return "illegal seek";
    case EROFS:
      return "read-only file system";
    case EMLINK:
      return "too many links";
    case EPIPE:
      return "broken pipe";
    case ENAMETOOLONG:
      return "file name too long";
    case ENOTEMPTY:
      return "directory not empty";
    case ELOOP:
      return "too many levels of symbolic links";
    case EDQUOT:
      return "disk quota exceeded";
    case EADDRINUSE:
      return "address already in use";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case ENETDOWN:
      return "network is down";
    case ENETUNREACH:
      return "network is unreachable";
    case ECONNABORTED:
      return "software caused connection abort";
    case ECONNRESET:
      return "connection reset by peer";
    case ENOBUFS:
      return "no buffer space available";
    case ETIMEDOUT:
      return "connection timed out";
    case ECONNREFUSED:
      return "connection refused";
    case EAFNOSUPPORT:
      return "address family not supported by protocol";
    case EPROTONOSUPPORT:
      return "protocol not supported";
    // ENOTSUP shares this value on Linux and is covered here.
    case EOPNOTSUPP:
      return "operation not supported";
    // What a network file system gives when its servers are out of reach.
    case ENOTCONN:
      return "transport endpoint is not connected";
    case ESTALE:
      return "stale file handle";
    case EHOSTUNREACH:
      return "no route to host";
    // A socket's read given up when the server closes it.
    case ECANCELED:
      return "operation canceled";
    default:
      // A number without an entry still shows up in the message: 9999 gives "errno 9999".
      return "errno " + std::to_string(err);
  }
}

// For "open", "/x" and ENOENT the text is "open /x: no such file or directory". The caller passes
// the number in, so a library call made here cannot change it by setting errno.
Error FileError(std::string_view op, std::string_view path, int err) {
  std::string text;
  // The separators take 3 of the 32 extra bytes, which leaves 29 for the errno text; a longer one
  // only makes the string grow.
  text.reserve(op.size() + path.size() + 32);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(text), err);
}

}  // namespace util
