// Fuzz entry point: the multipart reader and the form builder over arbitrary
// bodies. The first input byte picks the feed piece size; the outcome must equal
// that of feeding the body whole, since splitting may never change it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "form/form_builder.hpp"
#include "form/multipart_reader.hpp"

namespace {

struct Parsed {
  std::string error;
  form::MultipartForm form;
};

Parsed parse(std::string_view body, std::size_t piece) {
  form::MultipartReader reader("B");
  // A small memory limit so spooling to temp files is exercised too.
  form::FormBuilder builder(64);
  for (std::size_t i = 0; i < body.size(); i += piece)
    if (auto r = reader.feed(body.substr(i, piece), builder); !r) return {r.error().text(), {}};
  if (auto r = reader.finish(builder); !r) return {r.error().text(), {}};
  return {"", builder.take()};
}

bool sameFiles(const form::MultipartForm& a, const form::MultipartForm& b) {
  if (a.files.size() != b.files.size()) return false;
  for (auto ia = a.files.begin(), ib = b.files.begin(); ia != a.files.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.size() != ib->second.size()) return false;
    for (std::size_t i = 0; i < ia->second.size(); ++i) {
      const auto& fa = ia->second[i];
      const auto& fb = ib->second[i];
      if (fa.filename != fb.filename || fa.header != fb.header || fa.size != fb.size ||
          fa.memory != fb.memory || fa.spool.has_value() != fb.spool.has_value())
        return false;
      if (!fa.spool && static_cast<std::int64_t>(fa.memory.size()) != fa.size) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Parsed split = parse(body, piece);
  const Parsed whole = parse(body, body.size() + 1);
  if (split.error != whole.error || split.form.values != whole.form.values ||
      !sameFiles(split.form, whole.form))
    __builtin_trap();
  return 0;
}
