/*
 * Runs each encoded sample through the decoder whole, byte by byte and in pairs, and expects the
 * same text or error each time, so the bytes held between calls are tested too.
 */
#include "form/quoted_printable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace form {
namespace {

// Decodes in the given piece size (0: all at once).
std::string decodeQp(std::string_view in, std::size_t piece, std::string* error) {
  QuotedPrintableDecoder dec;
  std::string out;
  // Piece 0 advances by the whole length, so the loop runs once; empty input goes straight to
  // finish.
  for (std::size_t i = 0; i < in.size(); i += piece ? piece : in.size()) {
    if (auto r = dec.decode(in.substr(i, piece ? piece : in.size()), out); !r) {
      *error = r.error().text();
      return out;
    }
  }
  if (auto r = dec.finish(out); !r) *error = r.error().text();
  return out;
}

TEST(FormQuotedPrintableTest, Table) {
  struct Row {
    std::string input, want, error;
  };
  // In the first row "=C3" is 12 << 4 | 3, the byte 0xc3.
  const std::vector<Row> rows = {
      {"caf=C3=a9", "caf\xc3\xa9", ""},
      {"soft=\r\nbreak=\nhere", "softbreakhere", ""},
      {"soft  =  \r\nx", "", "quotedprintable: invalid bytes after =: \"  \\r\\n\""},
      {"= \r\n", "", "quotedprintable: invalid bytes after =: \" \\r\\n\""},
      {"trail \t\r\nlf  \nend  ", "trail\r\nlf\nend", ""},
      {"final=", "final", ""},
      {"a=zz=4g=\xc3", "a=zz=4g=\xc3", ""},
      {"=4", "=4", ""},
      {"a = b\tc", "a = b\tc", ""},
      {"hi\xff\x80", "hi\xff\x80", ""},
      {"x\x01", "x", "quotedprintable: invalid unescaped byte 0x01 in body"},
      {"x\x7f", "x", "quotedprintable: invalid unescaped byte 0x7f in body"},
      {"=\r\r\n", "", "quotedprintable: invalid bytes after =: \"\\r\\r\\n\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    for (std::size_t piece : {0, 1, 2}) {
      std::string error;
      const std::string got = decodeQp(row.input, piece, &error);
      EXPECT_EQ(error, row.error) << "piece " << piece;
      // Output is compared only on success; after an error it holds what was decoded before the
      // bad byte, such as the "x" of "x\x01".
      if (row.error.empty()) {
        EXPECT_EQ(got, row.want) << "piece " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace form
