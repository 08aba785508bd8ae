// The shipped page www/upload.gtpl, read through this engine.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.hpp"
#include "tmpl/template.hpp"

namespace tmpl {
namespace {

// Hex digits hold nothing to escape, so the tests can search the page for this value as written.
constexpr std::string_view kToken = "d41d8cd98f00b204e9800998ecf8427e";

class TmplShippedPage : public testing::Test {
 protected:
  // Runs before each test; a failed ASSERT here keeps the test body from running on an empty page.
  void SetUp() override {
    text_ = testsupport::readFile(SHIPPED_PAGE_PATH);
    ASSERT_FALSE(text_.empty()) << SHIPPED_PAGE_PATH;
  }

  std::string render(std::string_view data) {
    auto t = Template::parse("upload.gtpl", text_);
    EXPECT_TRUE(t.has_value()) << t.error().text();
    // EXPECT_TRUE records a failure but does not return, so this check keeps execute() from being
    // called on a failed parse.
    if (!t) return {};
    StringSink sink;
    auto r = t->execute(sink, data);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return sink.text;
  }

  std::string text_;
};

TEST_F(TmplShippedPage, RendersTheTokenIntoTheHiddenField) {
  std::string page = render(kToken);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(
      page.find("<input type=\"hidden\" name=\"token\" value=\"" + std::string(kToken) + "\">"),
      std::string::npos);
  // An opening delimiter left in the output would mean that an action was copied as text.
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

TEST_F(TmplShippedPage, HoldsTheUploadForm) {
  std::string page = render(kToken);
  for (std::string_view part :
       {"<meta charset=\"utf-8\">",
        "method=\"post\" action=\"/upload\" enctype=\"multipart/form-data\"",
        "type=\"file\" id=\"uploadfile\" name=\"uploadfile\"", "<label for=\"uploadfile\">",
        "name=\"relativePath\"", "<label for=\"relativePath\">", "name=\"filename\"",
        "<label for=\"filename\">", "type=\"submit\"", "element(\"progress\")", "XMLHttpRequest",
        "upload.addEventListener(\"progress\""}) {
    // Names the fragment being looked for when the check in this loop fails.
    SCOPED_TRACE(part);
    EXPECT_NE(page.find(part), std::string::npos);
  }
}

TEST_F(TmplShippedPage, EscapesAnyValueInTheHiddenField) {
  // The value tries to close the attribute and open a script element; its quote and angle brackets
  // must come out as entities.
  std::string page = render("\"><script>x</script>");
  EXPECT_NE(page.find("value=\"&#34;&gt;&lt;script&gt;x&lt;/script&gt;\""), std::string::npos);
}

}  // namespace
}  // namespace tmpl
