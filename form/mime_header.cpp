/*
 * Builds a header map from lines fed one at a time. addLine holds back the latest field until a
 * later line shows that it is complete, so a field without a colon is reported only then; take()
 * hands out the map and readies the parser for another block.
 */
#include "form/mime_header.hpp"

#include <utility>

#include "form/error_texts.hpp"
#include "util/ascii.hpp"

namespace form {
namespace {

// A line of stray CRs (and blanks after them), not a continuation.
bool isStrayCrLine(std::string_view s) {
  return s.front() == '\r' && s.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

// Capitalises the first letter and each one after a hyphen, so content-TYPE becomes Content-Type;
// a name with a non-token character is returned as it came.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : name)
    if (!util::IsTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

util::Result<bool> MimeHeaderParser::addLine(std::string_view line) {
  // A line of stray CRs (not a continuation) ends the block like an empty one.
  if (line.empty() || isStrayCrLine(line)) {
    if (auto r = flush(); !r) return std::unexpected(r.error());
    first_ = false;
    return true;
  }
  if (util::IsBlank(line.front())) {
    if (first_) return util::Fail(kMalformedFirstHeaderLine + std::string(line));
    pending_ += ' ';
    pending_ += util::TrimBlanks(line);
    return false;
  }
  first_ = false;
  // The finished field must be stored before pending_ is overwritten.
  if (auto r = flush(); !r) return std::unexpected(r.error());
  pending_ = util::TrimBlanks(line);
  hasPending_ = true;
  return false;
}

MimeHeader MimeHeaderParser::take() {
  first_ = true;
  hasPending_ = false;
  pending_.clear();
  return std::exchange(header_, {});
}

util::Result<void> MimeHeaderParser::flush() {
  if (!hasPending_) return {};
  hasPending_ = false;
  const std::string_view field = pending_;
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return util::Fail(kMalformedHeaderLine + std::string(field));
  std::string key = canonicalHeaderKey(field.substr(0, colon));
  // A line such as ": x" has no name and is dropped without an error.
  if (key.empty()) return {};
  std::string_view value = field.substr(colon + 1);
  value = util::TrimLeadingBlanks(value);
  header_[std::move(key)].emplace_back(value);
  return {};
}

}  // namespace form
