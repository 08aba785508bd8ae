/*
 * Pins the exact text of file-operation errors: each row gives FileError an operation, a path and
 * an errno, then checks both the wording and the code kept beside it.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace util {
namespace {

TEST(FileError, ShapeAndReasons) {
  // The path is a std::string so that a row can hold a NUL: the last one passes 3 bytes and wants
  // 26 back, where a plain C string would end at the NUL.
  struct Case {
    const char* op;
    std::string path;
    int err;
    std::string want;
  } cases[] = {
      {"open", "./test//", EISDIR, "open ./test//: is a directory"},
      {"mkdir", "./test/file", ENOTDIR, "mkdir ./test/file: not a directory"},
      {"open", "", ENOENT, "open : no such file or directory"},
      {"open", "x", EACCES, "open x: permission denied"},
      {"open", "x", ENAMETOOLONG, "open x: file name too long"},
      {"open", "x", ENOSPC, "open x: no space left on device"},
      {"open", "x", EROFS, "open x: read-only file system"},
      {"mkdir", ".", ENOTCONN, "mkdir .: transport endpoint is not connected"},
      {"read", "socket", ECANCELED, "read socket: operation canceled"},
      {"open", std::string("a\0b", 3), EINVAL, std::string("open a\0b: invalid argument", 26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Error e = FileError(c.op, c.path, c.err);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.code(), c.err);
  }
}

TEST(ErrnoText, UnknownValueIsNamed) { EXPECT_EQ(ErrnoText(99999), "errno 99999"); }

}  // namespace
}  // namespace util
