#include "form/request_form.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "form/error_texts.hpp"
#include "form/feed_runner.hpp"
#include "form/form_builder.hpp"
#include "form/media_type.hpp"
#include "form/multipart_reader.hpp"

namespace form {
namespace {

std::optional<MediaType> mediaTypeOf(const std::optional<std::string>& contentType) {
  if (!contentType || contentType->empty()) return std::nullopt;
  auto parsed = parseMediaType(*contentType);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

RequestForm::RequestForm(std::string method, std::optional<std::string> contentType,
                         std::string rawQuery, util::ByteSource& body, FormLimits limits)
    : method_(std::move(method)),
      contentType_(std::move(contentType)),
      rawQuery_(std::move(rawQuery)),
      body_(body),
      limits_(std::move(limits)) {}

boost::asio::awaitable<util::Result<std::string>> RequestForm::readUrlencoded() {
  std::string text;
  std::vector<char> buf(kReadBytes);
  while (text.size() <= kMaxUrlencodedBytes) {
    const std::size_t want = std::min(buf.size(), kMaxUrlencodedBytes + 1 - text.size());
    auto n = co_await body_.read(std::span<char>(buf.data(), want));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return text;
    text.append(buf.data(), *n);
  }
  co_return util::Fail(kUrlencodedTooLarge);
}

boost::asio::awaitable<util::Result<MultipartForm>> RequestForm::readMultipart() {
  const auto type = mediaTypeOf(contentType_);
  if (!type || type->type != "multipart/form-data") co_return util::Fail(kNotMultipart);
  const auto boundary = type->params.find("boundary");
  if (boundary == type->params.end()) co_return util::Fail(kNoBoundary);
  if (boundary->second.empty()) co_return util::Fail(kEmptyBoundary);

  MultipartReader reader(boundary->second);
  std::optional<FormBuilder> builder(std::in_place, limits_);
  FeedRunner runner(limits_.offload, limits_.pace);
  // A step's file work is what the bytes it hands the builder may take: those fed,
  // and those the reader held back before them and may let go of now.
  const auto workOf = [&](std::size_t fed) {
    return builder->nextWork(static_cast<std::int64_t>(fed + reader.heldBack()));
  };
  // Reads start small. A body that fills them (a fast sender) gets large reads, so
  // a spooled part is written in large pieces, while the RAM budget has room for
  // the larger buffer: held-open requests can't take memory through it.
  std::size_t size = kReadBytes;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  MemoryBudget::Hold largeBuffer(limits_.ram);
  util::Result<void> parsed;
  while (parsed && !reader.complete()) {
    auto n = co_await body_.read(std::span<char>(buf.get(), size));
    if (!n) {
      parsed = reader.abort(n.error());
    } else if (*n == 0) {
      parsed = co_await runner.run(workOf(0), [&] { return reader.finish(*builder); });
      break;
    } else {
      const std::string_view bytes(buf.get(), *n);
      parsed =
          co_await runner.run(workOf(bytes.size()), [&] { return reader.feed(bytes, *builder); });
      if (parsed && *n == size && size < kLargeReadBytes &&
          largeBuffer.grow(static_cast<std::int64_t>(kLargeReadBytes))) {
        size = kLargeReadBytes;
        buf = std::make_unique_for_overwrite<char[]>(size);
      }
    }
  }
  if (!parsed) {
    // The spool files go before the failure is reported.
    if (builder->holdsFile()) co_await runner.remove([&] { builder.reset(); });
    co_return std::unexpected(parsed.error());
  }
  co_return builder->take();
}

boost::asio::awaitable<void> RequestForm::parse() {
  parsed_ = true;
  if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    const auto type = mediaTypeOf(contentType_);
    if (type && type->type == "application/x-www-form-urlencoded") {
      // A body that can't be read or is too large contributes no values.
      if (auto text = co_await readUrlencoded()) parseQuery(*text, values_);
    }
  }
  parseQuery(rawQuery_, values_);
  auto multipart = co_await readMultipart();
  if (!multipart) {
    multipartError_ = multipart.error();
    co_return;
  }
  multipart_ = std::move(*multipart);
  for (auto& [name, list] : multipart_.values) {
    auto& into = values_[name];
    into.insert(into.end(), list.begin(), list.end());
  }
}

boost::asio::awaitable<std::string> RequestForm::formValue(std::string_view name) {
  if (!parsed_) co_await parse();
  const auto it = values_.find(std::string(name));
  co_return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

boost::asio::awaitable<util::Result<FilePart*>> RequestForm::formFile() {
  if (!parsed_) co_await parse();
  if (multipartError_) co_return std::unexpected(*multipartError_);
  if (!multipart_.file) co_return util::Fail(kNoSuchFile);
  co_return &*multipart_.file;
}

}  // namespace form
