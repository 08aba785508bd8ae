#include "form/delimiter_search.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace form {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The rest of the search, one position at a time: short haystacks and the last
// positions, where a whole vector would read past the end.
std::size_t findFrom(const char* base, std::size_t i, std::size_t end, std::string_view needle) {
  const std::size_t n = needle.size();
  while (i < end) {
    const void* p = std::memchr(base + i, needle.front(), end - i);
    if (!p) return kNone;
    i = static_cast<std::size_t>(static_cast<const char*>(p) - base);
    if (std::memcmp(base + i, needle.data(), n) == 0) return i;
    ++i;
  }
  return kNone;
}

#if defined(__x86_64__)
// The positions among the 32 from `at` where the needle's first and last bytes match.
__attribute__((target("avx2"), always_inline)) inline __m256i candidatesAt(const char* at,
                                                                           std::size_t n,
                                                                           __m256i first,
                                                                           __m256i last) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + n - 1));
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
}

// Candidates are the positions [i, end) of base; every load stays below end + n - 1,
// the haystack's end. Returns where it stopped in *next when nothing matched.
// Two vectors a step, tested together: most steps hold no candidate at all.
__attribute__((target("avx2"))) std::size_t findAvx2(const char* base, std::size_t i,
                                                     std::size_t end, std::string_view needle,
                                                     std::size_t* next) {
  const std::size_t n = needle.size();
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i last = _mm256_set1_epi8(needle.back());
  for (; i + 64 <= end; i += 64) {
    const __m256i low = candidatesAt(base + i, n, first, last);
    const __m256i high = candidatesAt(base + i + 32, n, first, last);
    const __m256i any = _mm256_or_si256(low, high);
    if (_mm256_testz_si256(any, any)) continue;
    std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
                         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))}
                             << 32;
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mask));
      if (std::memcmp(base + at + 1, needle.data() + 1, n - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
  *next = i;
  return kNone;
}

bool hasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

std::size_t find(std::string_view hay, std::string_view needle, std::size_t from,
                 [[maybe_unused]] bool vectors) {
  const std::size_t n = needle.size();
  if (n == 0) return from <= hay.size() ? from : kNone;
  if (from > hay.size() || hay.size() - from < n) return kNone;
#if defined(__x86_64__)
  if (n >= 2 && vectors) {
    const std::size_t end = hay.size() - n + 1;
    std::size_t i = from;
    if (const std::size_t at = findAvx2(hay.data(), i, end, needle, &i); at != kNone) return at;
    return findFrom(hay.data(), i, end, needle);
  }
#endif
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), n);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : kNone;
}

}  // namespace

std::size_t findDelimiter(std::string_view hay, std::string_view needle, std::size_t from) {
#if defined(__x86_64__)
  return find(hay, needle, from, hasAvx2());
#else
  return find(hay, needle, from, false);
#endif
}

std::size_t findDelimiterPortable(std::string_view hay, std::string_view needle, std::size_t from) {
  return find(hay, needle, from, false);
}

}  // namespace form
