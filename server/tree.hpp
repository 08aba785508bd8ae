// The storage tree: where uploads land below the storage root, how their paths are
// formed and confined to the root, and how the directory of an upload is made.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace server {

// The directory every upload lands below, relative to the working directory and
// resolved afresh at each use. Nothing makes it at start-up.
inline constexpr std::string_view kStorageRoot = "./test/";

// The console line written when relativePath or filename would lead outside the root.
inline constexpr std::string_view kOutsideRootRefusal =
    "upload refused: relativePath and filename must stay inside the storage root";

// True when both the directory of the upload (root + relativePath) and the target
// path (root + relativePath + "/" + filename) stay inside the root. Each is resolved
// lexically from the root onwards: "." and empty steps are dropped and ".." removes
// the step before it. A ".." with no step of its own left to remove would climb above
// the root, and that makes the pair outside even if later steps come back in
// (relativePath "../test/x" is outside). Resolving to the root itself is inside.
// Looks at no file.
bool insideStorageRoot(std::string_view relativePath, std::string_view filename);

// The storage root, relativePath, "/" and filename, joined without any other change.
std::string targetPath(std::string_view relativePath, std::string_view filename);

// Makes root + relativePath and every missing directory above it, top down, each with
// mode 0777 reduced by the umask. An existing directory (made earlier or at this moment
// by another request) is success. Fails with "mkdir <path>: <reason>" for the step that
// failed, where <path> is that step's path as it was given; a file in the way reads
// "mkdir <path of that file>: not a directory". A step holding a NUL byte never reaches
// the system and fails with "invalid argument", the raw NUL kept in the text.
// Directories made before a failure stay.
util::Result<void> createDirIfNotExist(std::string_view relativePath);

}  // namespace server
