// Request bodies in multipart/form-data, and the upload requests that carry them,
// built from parts, for tests at every layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline constexpr std::string_view kBoundary = "B";

struct Part {
  std::string headers;  // raw header lines, each ending in CRLF
  std::string content;
};

// A form field: Content-Disposition with the name only.
Part field(std::string_view name, std::string_view value);

struct FileOptions {
  std::string name = "uploadfile";  // the part's form name
  std::string filename = "orig.txt";
  std::string contentType = "text/plain";  // "" for no Content-Type line
  std::string extraHeaders = {};           // raw lines after the others, each ending in CRLF
};
// A file part: Content-Disposition with name and filename, then the type line.
Part file(std::string_view content, const FileOptions& options = {});

// The body: each part after its delimiter line, then the close delimiter.
std::string multipart(const std::vector<Part>& parts, std::string_view boundary = kBoundary);

// The usual upload: the relativePath and filename fields, then the file part.
std::string uploadBody(std::string_view relativePath, std::string_view filename,
                       std::string_view content, const FileOptions& options = {});

// What the handler echoes for a file part made with the default options.
inline constexpr std::string_view kEcho =
    "map[Content-Disposition:[form-data; name=\"uploadfile\"; filename=\"orig.txt\"] "
    "Content-Type:[text/plain]]";

// A POST head for a multipart body of `length` bytes; `extraFields` are raw
// lines, each ending in CRLF, before Content-Length.
std::string postHead(std::size_t length, std::string_view boundary = kBoundary,
                     std::string_view target = "/upload", std::string_view extraFields = "");

// A whole POST request: the head and the body.
std::string postRequest(std::string_view body, std::string_view target = "/upload",
                        std::string_view boundary = kBoundary);

// The body in the chunked coding, in chunks of at most `chunkSize` bytes.
std::string chunked(std::string_view body, std::size_t chunkSize = 1000);

}  // namespace testsupport
