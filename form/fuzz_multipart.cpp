// Fuzz entry point: the multipart reader and the form builder over arbitrary
// bodies. The first input byte picks the feed piece size; the outcome must equal
// that of feeding the body whole, since splitting may never change it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "form/form_builder.hpp"
#include "form/multipart_reader.hpp"

namespace {

struct Parsed {
  std::unique_ptr<form::MemoryBudget> ram;  // outlives the form's parts
  std::string error;
  form::MultipartForm form;
};

Parsed parse(std::string_view body, std::size_t piece) {
  form::MultipartReader reader("B");
  // Small limits so spooling to temp files, and the RAM budget's fallback to an
  // unnamed file, are exercised too. The budget is per parse: split and whole
  // feeds must see the same one.
  Parsed out{std::make_unique<form::MemoryBudget>(32), "", {}};
  form::FormBuilder builder({.maxMemory = 64, .filePart = "f", .ram = out.ram.get()});
  for (std::size_t i = 0; i < body.size(); i += piece) {
    if (auto r = reader.feed(body.substr(i, piece), builder); !r) {
      out.error = r.error().text();
      return out;
    }
  }
  if (auto r = reader.finish(builder); !r) {
    out.error = r.error().text();
    return out;
  }
  out.form = builder.take();
  return out;
}

bool sameFile(const form::MultipartForm& a, const form::MultipartForm& b) {
  if (a.file.has_value() != b.file.has_value()) return false;
  if (!a.file) return true;
  const auto ca = a.file->contents();
  const auto cb = b.file->contents();
  return a.file->filename() == b.file->filename() && a.file->header() == b.file->header() &&
         a.file->size() == b.file->size() && a.file->held() == b.file->held() && ca && cb &&
         *ca == *cb && static_cast<std::int64_t>(ca->size()) == a.file->size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Parsed split = parse(body, piece);
  const Parsed whole = parse(body, body.size() + 1);
  if (split.error != whole.error || split.form.values != whole.form.values ||
      !sameFile(split.form, whole.form))
    __builtin_trap();
  return 0;
}
