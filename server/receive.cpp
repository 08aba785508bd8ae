#include "server/receive.hpp"

#include <optional>
#include <string>

#include "form/request_form.hpp"
#include "server/atomic_store.hpp"
#include "server/echo.hpp"
#include "server/tree.hpp"
#include "server/upload_status.hpp"
#include "util/output.hpp"

namespace server {
namespace {

std::optional<std::string> contentTypeOf(const http::Request& r) {
  auto v = r.field("Content-Type");
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Puts the part's content at `target`. The open errors come first and are the
// request's console line; a failure while writing leaves the old file as it was
// and is logged. Returns the failure, if any, for the reply's status.
util::Result<void> storePart(const std::string& target, form::FileHeader& part) {
  if (part.spooled()) {
    // A spooled part on the target's file system is moved into place: its bytes
    // are written to disk once.
    auto placed = moveIntoPlace(target, part.spool->path(), part.spool->fd());
    if (!placed) {
      util::ConsoleLine({placed.error().text()});
      return std::unexpected(placed.error());
    }
    if (*placed == Placement::moved) {
      part.spool->release();
      return {};
    }
  }
  auto pending = PendingFile::open(target);
  if (!pending) {
    util::ConsoleLine({pending.error().text()});
    return std::unexpected(pending.error());
  }
  auto stored =
      part.spool ? pending->copyFrom(part.spool->fd(), part.size) : pending->write(part.memory);
  if (stored) stored = pending->commit();
  if (!stored) util::LogLine({stored.error().text()});
  return stored;
}

}  // namespace

boost::asio::awaitable<void> receiveUpload(http::ResponseWriter& w, http::Request& r) {
  form::RequestForm form(r.method, contentTypeOf(r), r.rawQuery, *r.body);
  const std::string relativePath = co_await form.formValue("relativePath");
  const std::string filename = co_await form.formValue("filename");
  util::LogLine({"relative path is", relativePath});
  util::LogLine({"file name is", filename});

  co_await form.parseMultipartForm(kMaxMemory);
  auto part = co_await form.formFile(kFilePart);
  if (!part) {
    util::ConsoleLine({part.error().text()});
    co_return;
  }

  w.write(headerEcho((*part)->header));

  // The reply goes out when this returns, so its status can still follow the outcome.
  if (!insideStorageRoot(relativePath, filename)) {
    util::ConsoleLine({kOutsideRootRefusal});
    w.setStatus(kOutsideRootStatus);
    co_return;
  }
  if (auto made = createDirIfNotExist(relativePath); !made) {
    util::LogLine({made.error().text()});
    w.setStatus(failedStoreStatus(made.error()));
    co_return;
  }
  const std::string target = targetPath(relativePath, filename);
  util::LogLine({"Target file path =", target});
  if (auto stored = storePart(target, **part); !stored) {
    w.setStatus(failedStoreStatus(stored.error()));
  }
}

}  // namespace server
