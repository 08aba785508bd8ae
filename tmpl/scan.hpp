// Scanning literal text for the next byte that can change the context: the
// context machine jumps from one such byte to the next, 16 bytes at a time
// where the processor allows, instead of stepping byte by byte.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tmpl {

// A small set of bytes (at most 8) to stop at.
class ByteSet {
 public:
  explicit constexpr ByteSet(std::string_view set) {
    for (char ch : set) {
      member_[static_cast<unsigned char>(ch)] = true;
      bytes_[count_++] = ch;
    }
  }

  constexpr bool operator()(char ch) const { return member_[static_cast<unsigned char>(ch)]; }

  // The first index from `i` on whose byte is in the set, or s.size().
  std::size_t find(std::string_view s, std::size_t i) const {
#if defined(__SSE2__)
    const char* p = s.data();
    const std::size_t n = s.size();
    // Stops often come close together (spaces in a tag): look at a few bytes
    // one by one before setting up the wide compare.
    for (const std::size_t near = i + 8; i < n && i < near; ++i) {
      if ((*this)(p[i])) return i;
    }
    if (i + 16 <= n) {
      __m128i want[8];
      for (int k = 0; k < count_; ++k) want[k] = _mm_set1_epi8(bytes_[k]);
      for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i hit = _mm_cmpeq_epi8(block, want[0]);
        for (int k = 1; k < count_; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, want[k]));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
          return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
      }
    }
#endif
    return findByTable(s, i);
  }

  // The same answer from the table alone, four bytes a round: the scan the wide
  // one replaced, kept for the tail and as the reference in tests and benchmarks.
  std::size_t findByTable(std::string_view s, std::size_t i) const {
    const char* p = s.data();
    const std::size_t n = s.size();
    while (i + 4 <= n) {
      if ((*this)(p[i])) return i;
      if ((*this)(p[i + 1])) return i + 1;
      if ((*this)(p[i + 2])) return i + 2;
      if ((*this)(p[i + 3])) return i + 3;
      i += 4;
    }
    while (i < n && !(*this)(p[i])) ++i;
    return i;
  }

 private:
  bool member_[256] = {};
  char bytes_[8] = {};
  int count_ = 0;
};

}  // namespace tmpl
