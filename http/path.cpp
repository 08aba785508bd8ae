#include "http/path.hpp"

#include "util/hex.hpp"

#include <vector>

namespace http {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAsciiAlnum(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

bool staysInLocation(unsigned char b) {
  if (isAsciiAlnum(b)) return true;
  switch (b) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> steps;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view step = path.substr(pos, end - pos);
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    pos = end + 1;
  }

  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view step : steps) {
    out += '/';
    out += step;
  }
  if (out.empty()) return "/";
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
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0x0F];
    }
  }
  return out;
}

util::Result<std::string> percentDecodePath(std::string_view rawPath) {
  std::string out;
  out.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      out += rawPath[i];
      continue;
    }
    int hi = i + 1 < rawPath.size() ? util::HexValue(rawPath[i + 1]) : -1;
    int lo = i + 2 < rawPath.size() ? util::HexValue(rawPath[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string_view bad = rawPath.substr(i, 3);
      return util::Fail("invalid escape \"" + std::string(bad) + "\" in path");
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace http
