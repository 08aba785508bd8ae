#include "tmpl/scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tmpl {
namespace {

// The wide scan finds what the table finds, wherever the stop falls in or
// across its 16-byte blocks, and near the end of the text.
TEST(TmplScan, WideScanAgreesWithTheTable) {
  const ByteSet sets[] = {ByteSet("\"'`/"), ByteSet("\"\\"), ByteSet(" \t\n\r\f/>="),
                          ByteSet("\x80\xff")};
  std::mt19937 rng(7);
  const std::string alphabet = "abc \"'`/\\\t\n>=\x80\xff";
  for (int round = 0; round < 2000; ++round) {
    const std::size_t len = rng() % 80;
    std::string s(len, 'x');
    // Mostly plain bytes, so stops fall at every offset of a block.
    for (char& ch : s) {
      if (rng() % 12 == 0) ch = alphabet[rng() % alphabet.size()];
    }
    for (const ByteSet& set : sets) {
      for (std::size_t from = 0; from <= len; ++from) {
        ASSERT_EQ(set.find(s, from), set.findByTable(s, from)) << s << " from " << from;
      }
    }
  }
}

}  // namespace
}  // namespace tmpl
