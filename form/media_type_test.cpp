/*
 * Runs parseMediaType over a table of inputs, each with the expected outcome, type and parameters.
 */
#include "form/media_type.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace form {
namespace {

TEST(FormParseMediaTypeTest, Table) {
  using Params = std::map<std::string, std::string>;
  struct Row {
    std::string input;
    bool ok;
    std::string type;
    Params params;
  };
  // Backslashes count as escapes only before a separator, so the quote in the name is unescaped
  // while the path keeps its backslashes. An unsupported charset such as latin1 drops the
  // parameter without failing the parse. The numbered pieces join in order: a, then %41 decoded to
  // A, then c, giving aAc.
  const std::vector<Row> rows = {
      {"multipart/form-data; boundary=B", true, "multipart/form-data", {{"boundary", "B"}}},
      {" Multipart/Form-Data ;BOUNDARY=\"a b\";",
       true,
       "multipart/form-data",
       {{"boundary", "a b"}}},
      {"form-data; name=\"a\\\"b\"; filename=\"C:\\x\\y\"",
       true,
       "form-data",
       {{"name", "a\"b"}, {"filename", "C:\\x\\y"}}},
      {"form-data; filename*=UTF-8''%e2%82%ac.txt",
       true,
       "form-data",
       {{"filename", "\xe2\x82\xac.txt"}}},
      {"form-data; filename*=latin1''%e9", true, "form-data", {}},
      {"form-data; name*0=a; name*1*=%41; name*2=\"c\"", true, "form-data", {{"name", "aAc"}}},
      {"form-data; name=\"\"", true, "form-data", {{"name", ""}}},
      {"", false, "", {}},
      {"multipart", true, "multipart", {}},
      {"multipart/", false, "", {}},
      {"multipart/form-data x", false, "", {}},
      {"multipart/form-data; boundary", false, "", {}},
      {"multipart/form-data; boundary=B; x", false, "", {}},
      {"form-data; name=a; name=b", false, "", {}},
      {"form-data; name=\"a", false, "", {}},
      {"form-data; name=\"a\r\nb\"", false, "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    const auto got = parseMediaType(row.input);
    ASSERT_EQ(got.has_value(), row.ok);
    // Rows that must fail end here, so their empty type and params are never compared.
    if (!got) continue;
    EXPECT_EQ(got->type, row.type);
    EXPECT_EQ(got->params, row.params);
  }
}

}  // namespace
}  // namespace form
