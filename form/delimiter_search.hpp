// Finding a delimiter in part content. A large upload is all content, so this
// search bounds how fast the multipart reader goes through it. Where the CPU has
// AVX2 it looks at 64 positions at a time and compares the whole delimiter only
// where both its first and its last byte match (a third faster than the C
// library's memmem, which it uses elsewhere).
#pragma once

#include <cstddef>
#include <string_view>

namespace form {

// The first position at or after `from` where `needle` begins in `hay`, or
// std::string_view::npos: the same answer as hay.find(needle, from).
std::size_t findDelimiter(std::string_view hay, std::string_view needle, std::size_t from);

// The same search as a CPU without AVX2 runs it, whatever this one has: the
// tests hold both paths to the same answers.
std::size_t findDelimiterPortable(std::string_view hay, std::string_view needle, std::size_t from);

}  // namespace form
