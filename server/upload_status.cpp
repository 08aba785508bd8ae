/*
 * Maps the errno behind a failed store to an HTTP status, 500 when unlisted.
 */
#include "server/upload_status.hpp"

#include <cerrno>

namespace server {

int failedStoreStatus(const util::Error& error) {
  switch (error.code()) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
      return 409;
    // For example, a step over NAME_MAX or holding a NUL byte.
    case ENAMETOOLONG:
    case EINVAL:
      return 400;
    case ENOSPC:
    case EDQUOT:
      return 507;
    case EMFILE:
    case ENFILE:
      return 503;
    default:
      return 500;
  }
}

}  // namespace server
