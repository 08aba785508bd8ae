// Fuzz target: the template parser, evaluator and escapers. The last input byte
// says how many bytes before it are the data value; the rest is a template text.
// The fuzzed template must parse or fail cleanly and render the same way twice;
// the data value, placed in fixed templates of every context (directly, through
// a function and through a called template), must come out unable to leave it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tmpl/escape.hpp"
#include "tmpl/template.hpp"

namespace {

using namespace std::string_view_literals;

struct Rendered {
  bool ok = false;
  std::string out;
};

// How the fixed templates insert the data value; set for each round of checks.
std::string_view gAction = "{{.}}";

Rendered render(std::string_view text, std::string_view data) {
  auto t = tmpl::Template::parse("upload.gtpl", text);
  if (!t) return {};
  tmpl::StringSink sink;
  const bool ok = t->execute(sink, data).has_value();
  return {ok, std::move(sink.text)};
}

// A fixed template, its "{{.}}" standing for gAction. Each is parsed once for
// the whole run: only the data changes between inputs, and forty parses per
// input would take most of the fuzzer's time.
Rendered renderFixed(std::string_view fixed, std::string_view data) {
  std::string text(fixed);
  text.replace(text.find("{{.}}"), 5, gAction);
  text += "{{define \"v\"}}{{.}}{{end}}";
  static std::unordered_map<std::string, tmpl::Template> parsed;
  auto it = parsed.find(text);
  if (it == parsed.end()) {
    auto t = tmpl::Template::parse("upload.gtpl", text);
    if (!t) __builtin_trap();  // every fixed template is valid
    it = parsed.emplace(text, std::move(*t)).first;
  }
  tmpl::StringSink sink;
  const bool ok = it->second.execute(sink, data).has_value();
  return {ok, std::move(sink.text)};
}

// The bytes between a fixed prefix and suffix of a rendered fixed template.
std::string inner(const Rendered& r, std::string_view prefix, std::string_view suffix) {
  std::string_view s = r.out;
  if (!r.ok || !s.starts_with(prefix) || !s.ends_with(suffix) ||
      s.size() < prefix.size() + suffix.size())
    __builtin_trap();
  return std::string(s.substr(prefix.size(), s.size() - prefix.size() - suffix.size()));
}

bool anyOf(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}

// Every '&' starts one of the references the HTML escaper writes.
bool referencesOnly(std::string_view s) {
  static constexpr std::string_view kRefs[] = {"&amp;", "&lt;",  "&gt;",  "&#34;", "&#39;",
                                               "&#43;", "&#9;",  "&#10;", "&#11;", "&#12;",
                                               "&#13;", "&#32;", "&#61;", "&#96;", "&#xfffd;"};
  for (std::size_t p = s.find('&'); p != std::string_view::npos; p = s.find('&', p + 1)) {
    bool known = false;
    for (auto ref : kRefs) known = known || s.substr(p).starts_with(ref);
    if (!known) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void checkContexts(std::string_view data) {
  // HTML text: no markup can start or end, only the escaper's references.
  auto text = inner(renderFixed("<p>{{.}}</p>", data), "<p>", "</p>");
  if (anyOf(text, "<>\"'") || !referencesOnly(text)) __builtin_trap();

  // Quoted attribute: the quote can't be closed.
  auto quoted = inner(renderFixed("<p title=\"{{.}}\">", data), "<p title=\"", "\">");
  if (anyOf(quoted, "<>\"'") || !referencesOnly(quoted)) __builtin_trap();

  // Unquoted attribute: nothing that ends the value or starts another attribute.
  auto unquoted = inner(renderFixed("<p title={{.}}>", data), "<p title=", ">");
  if (anyOf(unquoted, " \t\n\f\r\v<>\"'=`") || !referencesOnly(unquoted)) __builtin_trap();

  // URL attribute: no quote or markup, and no scheme but the safe ones.
  auto url = inner(renderFixed("<a href=\"{{.}}\">", data), "<a href=\"", "\">");
  if (anyOf(url, "<>\"' ") || !referencesOnly(url)) __builtin_trap();
  const auto colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && !anyOf(url.substr(0, colon), "/?#")) {
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") __builtin_trap();
  }

  // URL query: only unreserved bytes and escapes.
  auto query = inner(renderFixed("<a href=\"/x?t={{.}}\">", data), "<a href=\"/x?t=", "\">");
  for (unsigned char c : query)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '%'))
      __builtin_trap();

  // Script value: one JSON string, nothing that could end the element or the string.
  auto js =
      inner(renderFixed("<script>var t = {{.}};</script>", data), "<script>var t = ", ";</script>");
  if (js.size() < 2 || js.front() != '"' || js.back() != '"') __builtin_trap();
  const std::string_view body = std::string_view(js).substr(1, js.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = body[i];
    if (c < 0x20 || c == '<' || c == '>' || c == '&') __builtin_trap();
    if (c == '\\') {
      ++i;  // the escaped byte
      continue;
    }
    if (c == '"') __builtin_trap();
    if (body.substr(i).starts_with("\xE2\x80\xA8"sv) ||
        body.substr(i).starts_with("\xE2\x80\xA9"sv))
      __builtin_trap();
  }

  // Script string literal: the quote can't be closed, nor the element ended.
  auto jsString = inner(renderFixed("<script>var t = '{{.}}';</script>", data), "<script>var t = '",
                        "';</script>");
  for (std::size_t i = 0; i < jsString.size(); ++i) {
    const unsigned char c = jsString[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c < 0x20 || c == '\'' || c == '"' || c == '<' || c == '>') __builtin_trap();
  }

  // CSS string: no quote, no markup, no line break.
  auto css =
      inner(renderFixed("<p style=\"content: '{{.}}'\">", data), "<p style=\"content: '", "'\">");
  if (anyOf(css, "<>\"'\n\r")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t dataLen = std::min<std::size_t>(data[size - 1], size - 1);
  const std::string_view all(reinterpret_cast<const char*>(data), size - 1);
  const std::string_view text = all.substr(0, all.size() - dataLen);
  const std::string_view value = all.substr(all.size() - dataLen);

  const Rendered first = render(text, value);
  const Rendered second = render(text, value);
  if (first.ok != second.ok || first.out != second.out) __builtin_trap();

  for (std::string_view action :
       {"{{.}}", "{{print .}}", "{{. | printf \"%s\"}}", "{{template \"v\" .}}",
        "{{with $v := .}}{{$v}}{{else}}{{.}}{{end}}"}) {
    gAction = action;
    checkContexts(value);
  }
  return 0;
}
