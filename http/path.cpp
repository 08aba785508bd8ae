/*
 * Turns request paths into their clean, escaped and decoded forms. Each function returns a new
 * string, and only decoding can fail.
 */
#include "http/path.hpp"

#include "util/dot_steps.hpp"
#include "util/percent.hpp"

namespace http {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAsciiAlnum(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

bool staysInLocation(unsigned char b) {
  return isAsciiAlnum(b) ||
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(b)) != std::string_view::npos;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const util::DotSteps resolved = util::ResolveDotSteps(path);
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view step : resolved.steps) {
    out += '/';
    out += step;
  }
  if (out.empty()) return "/";
  // The steps carry no trailing slash, so it is put back here: "/a/b/" keeps its last one.
  if (path.ends_with('/')) out += '/';
  return out;
}

std::string escapeLocationPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (staysInLocation(b)) {
      out += c;
    } else {
      // A space (0x20) becomes "%20". '%' is escaped too, so input that is already escaped gets
      // escaped twice.
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0x0F];
    }
  }
  return out;
}

util::Result<std::string> percentDecodePath(std::string_view rawPath) {
  auto decoded = util::PercentDecode(rawPath);
  if (!decoded) {
    // The decoder's error is used as an offset into rawPath; up to three bytes from there are
    // quoted.
    return util::Fail("invalid escape \"" + std::string(rawPath.substr(decoded.error(), 3)) +
                      "\" in path");
  }
  return std::move(*decoded);
}

}  // namespace http
