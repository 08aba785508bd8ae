/*
 * Feeds short bodies to sniffContentType() and compares the media type it returns. Each test
 * covers one family of signatures through a table that expectSniffed() walks. Near misses sit
 * beside the matches: a body that just fails its signature falls through to the text rule, so it
 * is expected as plain text or, if it holds a binary control byte, as octet-stream.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace http {
namespace {

using namespace std::string_literals;

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// body is a std::string so that it can hold NUL bytes; rows containing them need the s suffix,
// since a plain literal would be cut at the first NUL.
struct Case {
  const char* name;
  std::string body;
  std::string want;
};

void expectSniffed(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the failing row, as all rows share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffContentType(c.body), c.want);
  }
}

// A tag counts only when a space or '>' follows it, which is why "<br/>", "<abbr>" and "<html"
// with a line feed are text. The last two rows test the 512-byte window: after 506 spaces the six
// bytes of "<html>" just fit, after 508 only "<htm" is seen. A leading vertical tab is not skipped
// and is itself a binary byte.
TEST(Sniff, HtmlTags) {
  expectSniffed({
      {"doctype", "<!DOCTYPE HTML><html>", kHtml},
      {"doctype lower case", "<!doctype html>", kHtml},
      {"html", "<html>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<script>x</script>", kHtml},
      {"iframe", "<iframe src=x>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=\"x\">", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>bold</b>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"p with attribute", "<p class=x>", kHtml},
      {"comment", "<!-- note -->", kHtml},
      {"mixed case", "<hTmL>", kHtml},
      {"space after tag", "<HTML lang=en>", kHtml},
      {"every white space byte first", "\t\n\f\r <html>", kHtml},
      {"newline after tag", "<html\n", kText},
      {"self-closing br", "<br/>", kText},
      {"comment without space", "<!--x-->", kText},
      {"tag cut at the end", "<html", kText},
      {"longer tag name", "<abbr>", kText},
      {"prefix of a tag", "<bodyx>", kText},
      {"vertical tab is not white space", "\v<html>", kBinary},
      {"tag pushed past 512 bytes", std::string(508, ' ') + "<html>", kText},
      {"tag ending at byte 512", std::string(506, ' ') + "<html>", kHtml},
  });
}

// Leading white space is skipped for the XML row but not for PDF, so " %PDF-1.7" reaches the text
// rule. XML is compared byte for byte, without the case folding that HTML tags get.
TEST(Sniff, XmlAndDocuments) {
  expectSniffed({
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after white space", " \r\n<?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf needs byte 0", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"postscript cut short", "%!PS-Adob", kText},
  });
}

// The patterns are four bytes long although their masked tail matches anything, so a shorter body
// can't match. "\xFF\xFE\x01" then fails the text rule on 0x01, whereas a lone UTF-8 mark gets the
// same type from the text rule itself. The utf-16le literal is split because 'a' would otherwise
// be read as another digit of the hex escape.
TEST(Sniff, ByteOrderMarks) {
  expectSniffed({
      {"utf-16be", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"utf-16le",
       "\xFF\xFE"
       "a\0"s,
       "text/plain; charset=utf-16le"},
      {"utf-8", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"utf-8 bom then binary", "\xEF\xBB\xBF\x01", "text/plain; charset=utf-8"},
      {"one byte of a bom", "\xFE", kText},
      {"two bytes of a bom", "\xFE\xFF", kText},
      {"three bytes of a 16-bit bom", "\xFF\xFE\x01", kBinary},
      {"utf-8 bom alone", "\xEF\xBB\xBF", kText},
  });
}

// Bytes 4 to 7 of a RIFF file are masked out, so "abcd" serves as well as a real size. The
// shortened PNG is binary because of its 0x1A, while "GIF88a" is all printable and so text.
TEST(Sniff, Images) {
  expectSniffed({
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"neither icon nor cursor", "\0\0\x03\0"s, kBinary},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"gif other version", "GIF88a", kText},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"webp any size bytes", "RIFFabcdWEBPVP", "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"png cut short", "\x89PNG\r\n\x1A", kBinary},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
  });
}

// RIFF and FORM files are told apart by the four bytes at offset 8. "OggS" needs a zero as its
// fifth byte; with 0x01 there it matches nothing and is binary.
TEST(Sniff, AudioAndVideo) {
  expectSniffed({
      {"aiff", "FORMabcdAIFFCOMM", "audio/aiff"},
      {"mp3", "ID3\x04\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"ogg without the zero", "OggS\x01", kBinary},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"avi", "RIFFabcdAVI LIST", "video/avi"},
      {"wave", "RIFFabcdWAVEfmt ", "audio/wave"},
      {"riff of another kind", "RIFFabcdWAVX", kText},
      {"webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},
  });
}

// A box of size bytes: its size, "ftyp", then the given 4-byte slots.
std::string ftypBox(std::uint32_t size, std::initializer_list<std::string> slots) {
  // size is written as given, not computed from the slots, so a row can claim more or less than
  // the box holds.
  std::string box;
  // Highest byte first: 24 becomes 00 00 00 18 in hex.
  for (int shift = 24; shift >= 0; shift -= 8) box += static_cast<char>((size >> shift) & 0xFF);
  box += "ftyp";
  for (const auto& s : slots) box += s;
  return box;
}

// Slots start at offsets 8, 12, 16 and 20, and the one at 12 is the minor version, which is
// skipped. In the second row "mp41" sits at 20, inside the box of 24; in the fourth it sits at 16,
// just outside a box of 16. The misses are all binary, since the size field begins with NUL bytes.
TEST(Sniff, Mp4) {
  expectSniffed({
      {"major brand", ftypBox(16, {"mp42", "\0\0\0\0"s}), "video/mp4"},
      {"compatible brand", ftypBox(24, {"isom", "\0\0\x02\0"s, "iso2", "mp41"}), "video/mp4"},
      {"brand only in the minor version slot", ftypBox(24, {"isom", "mp41", "iso2", "avc1"}),
       kBinary},
      {"brand past the box size", ftypBox(16, {"isom", "\0\0\0\0"s, "mp41"}), kBinary},
      {"box larger than the data", ftypBox(32, {"mp42", "\0\0\0\0"s}), kBinary},
      {"box size not a multiple of 4", ftypBox(18, {"mp42", "\0\0\0\0"s, "xx"}), kBinary},
      {"under 12 bytes", ftypBox(8, {}), kBinary},
      {"not ftyp", "\0\0\0\x10moovmp42\0\0\0\0"s, kBinary},
  });
}

// "LP" is looked for at offset 34 only, so 34 filler bytes put it in place and 33 leave it one too
// early. The two RAR signatures differ after 0x1A 0x07, and a 0x02 there fits neither.
TEST(Sniff, FontsAndArchives) {
  expectSniffed({
      {"embedded opentype", std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"LP one byte short", std::string(33, 'x') + "LP", kText},
      {"ttf", "\0\x01\0\0\0\x10"s, "font/ttf"},
      {"otf", "OTTO\0\x0A"s, "font/otf"},
      {"collection", "ttcf\0\x01"s, "font/collection"},
      {"woff", "wOFF\0\x01"s, "font/woff"},
      {"woff2", "wOF2\0\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar 1.5", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"rar other version", "Rar!\x1A\x07\x02"s, kBinary},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
  });
}

// Byte 511 is the last one examined: a control byte there makes the body binary, and one at 512
// goes unseen. A body of white space alone is trimmed to nothing, which the text rule accepts.
// ESC, DEL and bytes from 0x80 up don't count as binary.
TEST(Sniff, TextAndBinary) {
  expectSniffed({
      {"empty", "", kText},
      {"plain", "hello, world\n", kText},
      {"only white space", " \t\r\n\f", kText},
      {"white space inside", "a\tb\nc\rd\fe", kText},
      {"escape", "\x1B[1mbold\x1B[0m", kText},
      {"delete", "\x7F", kText},
      {"high bytes", "\x80\xC3\xA9\xFF", kText},
      {"nul", "ab\0cd"s, kBinary},
      {"vertical tab", "a\vb", kBinary},
      {"substitute", "a\x1A", kBinary},
      {"file separator", "a\x1C", kBinary},
      {"unit separator", "a\x1F", kBinary},
      {"control byte at 511", std::string(511, 'a') + '\x01', kBinary},
      {"control byte at 512", std::string(512, 'a') + '\x01', kText},
      {"signature not at byte 0", "xGIF89a", kText},
  });
}

}  // namespace
}  // namespace http
