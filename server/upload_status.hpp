// The status of an upload that carried its file part: 200 only when the file was
// stored whole, so a client can tell a stored file from a refused or failed one.
// The console and log lines and the echo body are the same either way.
#pragma once

#include "util/error.hpp"

namespace server {

inline constexpr int kStoredStatus = 200;
// relativePath or filename would lead outside the storage root.
inline constexpr int kOutsideRootStatus = 403;

// The status for a failure to make the directory, open the target or store the
// bytes, chosen by the system's reason: what is in the tree (missing or wrong kind of
// entry) 409; a name too long or a NUL 400; no space or quota 507; no descriptor
// left 503; anything else (permission, read-only, I/O, data that ended early) 500.
int failedStoreStatus(const util::Error& error);

}  // namespace server
