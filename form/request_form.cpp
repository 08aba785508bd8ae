#include "form/request_form.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "form/error_texts.hpp"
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
  // A step that may create or remove a temp file, or move the kept part out of
  // memory, runs through the offload hook; so does every step that may write once
  // the disk has shown itself slow (a feed of this request, or of any request
  // lately: FormLimits::pace). Other writes run here, timed: in the page cache
  // they cost far less than a hand-off. A form held in memory is parsed without a
  // single hand-off. While a step runs elsewhere this coroutine stays suspended
  // in co_await: nothing here touches the read buffer, the reader or the builder
  // until it is done. (Each choice is an if, not a conditional expression: g++ 12
  // runs the plain branch twice when the other one holds a co_await.)
  bool slow = false;
  const auto run = [&](std::size_t fed, auto step) -> boost::asio::awaitable<util::Result<void>> {
    const auto upcoming = static_cast<std::int64_t>(fed + reader.heldBack());
    if (!limits_.offload || !builder->mayWrite(upcoming)) co_return step();
    SpoolPace* const pace = limits_.pace;
    if (!pace || slow || builder->mayMoveToFile(upcoming)) co_return co_await limits_.offload(step);
    const auto start = pace->now();
    if (pace->slowRecently(start)) co_return co_await limits_.offload(step);
    auto r = step();
    if (pace->noteFeed(start, pace->now())) slow = true;
    co_return r;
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
      parsed = co_await run(0, [&] { return reader.finish(*builder); });
      break;
    } else {
      const std::string_view bytes(buf.get(), *n);
      parsed = co_await run(bytes.size(), [&] { return reader.feed(bytes, *builder); });
      if (parsed && *n == size && size < kLargeReadBytes &&
          largeBuffer.grow(static_cast<std::int64_t>(kLargeReadBytes))) {
        size = kLargeReadBytes;
        buf = std::make_unique_for_overwrite<char[]>(size);
      }
    }
  }
  if (!parsed) {
    // The temp files go before the failure is reported; removing a large one
    // can take long.
    if (limits_.offload && builder->holdsFile()) {
      co_await limits_.offload([&] {
        builder.reset();
        return util::Result<void>();
      });
    }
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
