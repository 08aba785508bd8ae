// The form of one request: values from an urlencoded body, the URL query and a
// multipart body, and the multipart file parts. The body is read and parsed
// once, on the first lookup; later lookups use that outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "form/file_part.hpp"
#include "form/form_builder.hpp"
#include "form/query.hpp"
#include "util/byte_source.hpp"
#include "util/error.hpp"

namespace form {

class RequestForm {
 public:
  // The largest urlencoded body read; one byte more fails with "http: POST too large".
  static constexpr std::size_t kMaxUrlencodedBytes = 10 << 20;
  // The size of each read from the body, and of reads from a multipart body that
  // keeps filling them (while FormLimits::ram grants the larger buffer).
  static constexpr std::size_t kReadBytes = 64 << 10;
  static constexpr std::size_t kLargeReadBytes = 1 << 20;

  // contentType: the request's Content-Type value, nullopt when absent. rawQuery:
  // the URL query without '?'. body must outlive this object. The multipart parse
  // keeps to `limits` (and limits.ram must outlive this object).
  RequestForm(std::string method, std::optional<std::string> contentType, std::string rawQuery,
              util::ByteSource& body, FormLimits limits);

  // First call parses everything once (query, urlencoded body for POST/PUT/PATCH,
  // multipart for any method) and records the outcome; later calls use it. Yields
  // the first value or "".
  boost::asio::awaitable<std::string> formValue(std::string_view name);

  // The recorded multipart parse error, if any; else the first file part named
  // limits.filePart, else "http: no such file". The pointer lives as long as this
  // object.
  boost::asio::awaitable<util::Result<FilePart*>> formFile();

  // All values in lookup order (empty before the first parse).
  const Values& values() const { return values_; }

  // Spool files are removed by the destructor (after the reply has been sent,
  // the owner destroys it).

 private:
  boost::asio::awaitable<void> parse();
  boost::asio::awaitable<util::Result<std::string>> readUrlencoded();
  boost::asio::awaitable<util::Result<MultipartForm>> readMultipart();

  std::string method_;
  std::optional<std::string> contentType_;
  std::string rawQuery_;
  util::ByteSource& body_;
  FormLimits limits_;
  bool parsed_ = false;
  Values values_;
  MultipartForm multipart_;
  std::optional<util::Error> multipartError_;
};

}  // namespace form
