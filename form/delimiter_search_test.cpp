#include "form/delimiter_search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace form {
namespace {

// Both paths of the search, whatever this CPU has: with AVX2 findDelimiter takes
// the vector path, and the portable one is what a CPU without it runs.
struct Search {
  const char* name;
  std::size_t (*find)(std::string_view, std::string_view, std::size_t);
};
const Search kSearches[] = {{"as this CPU runs it", findDelimiter},
                            {"portable", findDelimiterPortable}};

// The search must answer as std::string_view::find does, wherever the needle or a
// near miss of it (first and last byte right, a middle byte wrong) lies relative
// to the vector path's steps of 64 positions and their two halves, from every
// starting position, and in haystacks of the needle's own bytes, where partial
// matches abound.
TEST(FormDelimiterSearchTest, AnswersAsFindDoes) {
  const std::vector<std::string> needles = {
      "\r\n",
      "\r\n-",
      "\r\n--x",
      "\r\n--" + std::string(34, 'b') + "Z",
      "\r\n--" + std::string(70, 'q'),  // first and last byte alike
  };
  std::mt19937 gen(13);
  for (const std::string& needle : needles) {
    SCOPED_TRACE(testing::PrintToString(needle));
    const std::string alphabet = needle + needle.substr(0, 3) + "\r\n-";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string nearMiss = needle;
    if (nearMiss.size() > 2) nearMiss[nearMiss.size() / 2] = '#';
    for (std::size_t length = 0; length <= 140; ++length) {
      for (std::size_t plant = 0; plant <= length; ++plant) {
        std::string hay(length, '.');
        for (char& c : hay) c = alphabet[pick(gen)];
        // Plant the needle, or every other time a near miss, at `plant`; cut short
        // at the end.
        const std::string& what = plant % 2 == 0 ? needle : nearMiss;
        hay.replace(plant, std::min(what.size(), length - plant), what.substr(0, length - plant));
        for (std::size_t from = 0; from <= length + 1; ++from) {
          const std::size_t want = std::string_view(hay).find(needle, from);
          for (const Search& search : kSearches) {
            const std::size_t got = search.find(hay, needle, from);
            if (got != want) {
              ADD_FAILURE() << search.name << ", length " << length << " plant " << plant
                            << " from " << from << ": got " << got << ", want " << want;
              return;
            }
          }
        }
      }
    }
  }
}

// Large content: decoys all through it, the needle only at its very end, at an
// unaligned start, or nowhere.
TEST(FormDelimiterSearchTest, LargeContent) {
  const std::string needle = "\r\n------BenchBoundary7Hq2xZ";
  std::mt19937 gen(5);
  std::string hay(1 << 20, '\0');
  for (char& c : hay) c = static_cast<char>(gen());
  for (std::size_t at = 1000; at + needle.size() < hay.size(); at += 4099) {
    std::string decoy = needle;
    decoy[at % (needle.size() - 2) + 1] ^= 1;
    hay.replace(at, decoy.size(), decoy);
  }
  const std::string none = hay;
  hay.replace(hay.size() - needle.size(), needle.size(), needle);
  for (const Search& search : kSearches) {
    SCOPED_TRACE(search.name);
    EXPECT_EQ(search.find(none, needle, 0), std::string_view::npos);
    for (std::size_t start : {0, 1, 7, 31}) {
      SCOPED_TRACE(start);
      EXPECT_EQ(search.find(std::string_view(hay).substr(start), needle, 0),
                hay.size() - needle.size() - start);
    }
    EXPECT_EQ(search.find(hay, needle, hay.size() - needle.size()), hay.size() - needle.size());
    EXPECT_EQ(search.find(hay, needle, hay.size() - needle.size() + 1), std::string_view::npos);
  }
}

}  // namespace
}  // namespace form
