/*
 * Builds multipart bodies and the requests around them by plain string joining. Parts from field()
 * and file() go through multipart(), and postRequest() or chunked() wraps the result. Names and
 * values go in unescaped, so a quote or CRLF in them reaches the parser as it is.
 */
#include "tests/support/multipart.hpp"

#include <cstdio>

namespace testsupport {

Part field(std::string_view name, std::string_view value) {
  return {"Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n",
          std::string(value)};
}

Part file(std::string_view content, const FileOptions& options) {
  std::string headers = "Content-Disposition: form-data; name=\"" + options.name +
                        "\"; filename=\"" + options.filename + "\"\r\n";
  if (!options.contentType.empty()) headers += "Content-Type: " + options.contentType + "\r\n";
  return {headers + options.extraHeaders, std::string(content)};
}

std::string multipart(const std::vector<Part>& parts, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::string body;
  // The CRLF after the headers makes the blank line that ends them; the one after the content
  // belongs to the next delimiter. With no parts the body is just "--B--" and CRLF for boundary B.
  for (const auto& p : parts) body += delimiter + "\r\n" + p.headers + "\r\n" + p.content + "\r\n";
  return body + delimiter + "--\r\n";
}

std::string uploadBody(std::string_view relativePath, std::string_view filename,
                       std::string_view content, const FileOptions& options) {
  return multipart(
      {field("relativePath", relativePath), field("filename", filename), file(content, options)});
}

// The length is announced as given, independent of what is sent after it.
std::string postHead(std::size_t length, std::string_view boundary, std::string_view target,
                     std::string_view extraFields) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
         std::string(boundary) + "\r\n" + std::string(extraFields) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string postRequest(std::string_view body, std::string_view target, std::string_view boundary) {
  return postHead(body.size(), boundary, target) + std::string(body);
}

std::string chunked(std::string_view body, std::size_t chunkSize) {
  std::string out;
  // 2500 bytes in chunks of 1000 get the sizes 3e8, 3e8 and 1f4. An empty body gives the last
  // chunk alone; chunkSize must be above zero for i to advance.
  for (std::size_t i = 0; i < body.size(); i += chunkSize) {
    const std::string_view piece = body.substr(i, chunkSize);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace testsupport
