#include "http/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace http {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSniffLength = 512;

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// How one row of the table is matched.
enum class Rule {
  Exact,    // pattern at the offset, bytes compared after the row's mask
  HtmlTag,  // after white space, case-insensitive, then a SPACE or '>'
  Mp4,      // an ISO base media "ftyp" box naming an mp4 brand
  Text,     // after white space, no control bytes that mark binary data
};

struct Signature {
  Rule rule;
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must equal; '\0' marks a wildcard
  bool skipWhiteSpace;
  std::size_t offset;
  std::string_view type;
};

constexpr Signature html(std::string_view tag) {
  return {Rule::HtmlTag, tag, {}, true, 0, kHtmlType};
}
constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {Rule::Exact, pattern, {}, false, 0, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {Rule::Exact, pattern, mask, false, 0, type};
}

// Checked in order; the first row that matches decides.
constexpr auto kSignatures = std::to_array<Signature>({
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    {Rule::Exact, "<?xml", {}, true, 0, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"),
    exact("\0\0\x01\0"sv, "image/x-icon"),
    exact("\0\0\x02\0"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    exact("\x89PNG\r\n\x1A\n", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\0"sv, "application/ogg"),
    exact("MThd\0\0\0\x06"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    {Rule::Mp4, {}, {}, false, 0, "video/mp4"},
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    {Rule::Exact, "LP", {}, false, 34, "application/vnd.ms-fontobject"},
    exact("\0\x01\0\0"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),
    exact("\0asm"sv, "application/wasm"),
    {Rule::Text, {}, {}, true, 0, kPlainText},
});

constexpr bool isWhiteSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

constexpr bool isAsciiLetter(unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }

// Control bytes that mark data as binary; TAB, LF, FF, CR and ESC are text.
constexpr bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matchesExact(const Signature& s, std::string_view data) {
  if (data.size() < s.offset + s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    auto b = static_cast<unsigned char>(data[s.offset + i]);
    auto m = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[i]);
    if ((b & m) != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

bool matchesHtmlTag(std::string_view tag, std::string_view data) {
  // The byte after the tag must be there: a body that stops inside a tag is not HTML.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto want = static_cast<unsigned char>(tag[i]);
    auto b = static_cast<unsigned char>(data[i]);
    if (isAsciiLetter(want)) b &= 0xDF;  // fold to upper case
    if (b != want) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

std::uint32_t bigEndian32(std::string_view data) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[i]);
  return v;
}

bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands follow from offset 8; offset 12 holds the minor version, not a brand.
  for (std::size_t slot = 8; slot < boxSize; slot += 4) {
    if (slot == 12) continue;
    if (data.substr(slot, 3) == "mp4") return true;
  }
  return false;
}

// isBinaryByte for every byte value, looked up once per byte of the body.
constexpr auto kBinaryBytes = [] {
  std::array<bool, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b)
    table[b] = isBinaryByte(static_cast<unsigned char>(b));
  return table;
}();

bool matchesText(std::string_view data) {
  for (char c : data) {
    if (kBinaryBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, kSniffLength);
  if (data.empty()) return kPlainText;

  std::size_t firstNonWhite = 0;
  while (firstNonWhite < data.size() &&
         isWhiteSpace(static_cast<unsigned char>(data[firstNonWhite]))) {
    ++firstNonWhite;
  }
  std::string_view trimmed = data.substr(firstNonWhite);

  for (const Signature& s : kSignatures) {
    std::string_view in = s.skipWhiteSpace ? trimmed : data;
    bool hit = false;
    switch (s.rule) {
      case Rule::Exact:
        hit = matchesExact(s, in);
        break;
      case Rule::HtmlTag:
        hit = matchesHtmlTag(s.pattern, in);
        break;
      case Rule::Mp4:
        hit = matchesMp4(in);
        break;
      case Rule::Text:
        hit = matchesText(in);
        break;
    }
    if (hit) return s.type;
  }
  return kOctetStream;
}

}  // namespace http
