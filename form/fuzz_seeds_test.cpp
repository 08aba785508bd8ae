// Runs the fuzz entry point over every seed file, so the seeds stay valid input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace form {
namespace {

TEST(FormFuzzSeedsTest, EverySeedRuns) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FORM_FUZZ_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0);
    ++seen;
  }
  EXPECT_GE(seen, 5);
}

}  // namespace
}  // namespace form
