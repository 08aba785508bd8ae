/*
 * Covers both outcomes of HardHandleErr, the silent return and the logged exit.
 */
#include "util/util.hpp"

#include <gtest/gtest.h>

#include "util/output.hpp"

namespace util {
namespace {

TEST(HardHandleErr, NullReturnsSilently) {
  testing::internal::CaptureStderr();
  HardHandleErr(std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HardHandleErrDeathTest, LogsTextAndExitsOne) {
  // The call runs in a child process, so its exit spares the test run; the pattern is matched
  // against the child's stderr.
  EXPECT_EXIT(HardHandleErr(Error("listen tcp :8181: bind: address already in use")),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp :8181: bind: "
              "address already in use\n$");
}

// The space after the time remains even with no text.
TEST(HardHandleErrDeathTest, EmptyTextGivesHeaderOnly) {
  EXPECT_EXIT(HardHandleErr(Error("")), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \n$");
}

}  // namespace
}  // namespace util
