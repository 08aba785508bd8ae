#include "server/upload_status.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "util/error.hpp"

namespace server {
namespace {

// Every reason a store can fail with, and the status the client gets for it.
TEST(UploadStatus, EachReasonGetsItsStatus) {
  const struct {
    int err;
    int status;
  } cases[] = {
      // What is in the tree: a missing or wrong kind of entry.
      {ENOENT, 409},
      {ENOTDIR, 409},
      {EISDIR, 409},
      {EEXIST, 409},
      // The name itself.
      {ENAMETOOLONG, 400},
      {EINVAL, 400},
      // Room.
      {ENOSPC, 507},
      {EDQUOT, 507},
      // Descriptors, which come back.
      {EMFILE, 503},
      {ENFILE, 503},
      // The rest is the server's.
      {EACCES, 500},
      {EPERM, 500},
      {EROFS, 500},
      {EIO, 500},
      {ELOOP, 500},
      {EXDEV, 500},
      {ENOMEM, 500},
      {ESTALE, 500},
      {ENOTCONN, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::ErrnoText(c.err));
    for (const char* op : {"mkdir", "open", "write", "rename", "chmod"}) {
      SCOPED_TRACE(op);
      EXPECT_EQ(failedStoreStatus(util::FileError(op, "./test/x", c.err)), c.status);
    }
  }
}

// A failure no system call gave (data that ended early) is the server's.
TEST(UploadStatus, FailureWithoutAnErrnoIs500) {
  EXPECT_EQ(failedStoreStatus(util::Error("write ./test/x: data ended after 3 of 9 bytes")), 500);
}

}  // namespace
}  // namespace server
