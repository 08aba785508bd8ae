#include "server/receive.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "form/request_form.hpp"
#include "server/echo.hpp"
#include "server/file_work.hpp"
#include "server/move_into_place.hpp"
#include "server/pending_file.hpp"
#include "server/services.hpp"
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

// Offers the atomic store's ways of taking bytes to a part, which picks the one
// its storage allows. Remembers whether the target was opened: open errors are
// the request's console line, later failures are logged.
class TargetStore final : public form::PartDestination {
 public:
  TargetStore(DirectoryTurns& turns, const std::string& target, const WalkedDirectory* walked)
      : turns_(turns), target_(target), walked_(walked) {}

  util::Result<bool> adopt(const std::string& path, int fd) override {
    auto placed = moveIntoPlace(target_, path, fd, walked_);
    if (!placed) return std::unexpected(placed.error());
    return *placed == Placement::Moved;
  }
  util::Result<void> copyFrom(int fd, std::int64_t size) override {
    if (auto r = open(PendingFile::Creation::Unnamed); !r) return r;
    return pending_->copyFrom(fd, size);
  }
  util::Result<void> write(std::string_view bytes) override {
    // All the content is at hand, so a file made under a hidden name is written and
    // renamed at once.
    if (auto r = open(PendingFile::Creation::HiddenWhenReplacing); !r) return r;
    return pending_->write(bytes);
  }

  bool opened() const { return pending_.has_value(); }
  util::Result<void> commit() { return pending_ ? pending_->commit() : util::Result<void>(); }

 private:
  util::Result<void> open(PendingFile::Creation how) {
    auto pending = PendingFile::open(turns_, target_, how, walked_);
    if (!pending) return std::unexpected(pending.error());
    pending_.emplace(std::move(*pending));
    return {};
  }

  DirectoryTurns& turns_;
  const std::string& target_;
  const WalkedDirectory* walked_;  // where the target's path is walked from, if anywhere
  std::optional<PendingFile> pending_;
};

// Puts the part's content at `target`. A failure while writing leaves the old
// file as it was. Returns the failure, if any, for the reply's status.
util::Result<void> storePart(DirectoryTurns& turns, const std::string& target,
                             const WalkedDirectory* walked, form::FilePart& part) {
  TargetStore store(turns, target, walked);
  auto stored = part.moveInto(store);
  if (stored) stored = store.commit();
  if (!stored) {
    if (store.opened()) {
      util::LogLine({stored.error().text()});
    } else {
      util::ConsoleLine({stored.error().text()});
    }
  }
  return stored;
}

// Everything the upload does in the tree once the echo is written, with its lines,
// in order: the confinement, the directory, the target line, the store. Returns
// the reply's status. Runs off the event loop.
int storeUpload(DirectoryTurns& turns, const std::string& relativePath, const std::string& filename,
                form::FilePart& part) {
  const std::string target = targetPath(relativePath, filename);
  if (!insideStorageRoot(relativePath, filename) || climbsBackThroughSymlink(target)) {
    util::ConsoleLine({kOutsideRootRefusal});
    return kOutsideRootStatus;
  }
  // A name too long for the open is found before any directory is made for it.
  const auto fits = targetNameFits(relativePath, filename);
  std::optional<WalkedDirectory> made;
  if (fits) {
    auto dir = createDirIfNotExist(relativePath);
    if (!dir) {
      util::LogLine({dir.error().text()});
      return failedStoreStatus(dir.error());
    }
    made.emplace(std::move(*dir));
  }
  util::LogLine({"Target file path =", target});
  if (!fits) {
    util::ConsoleLine({fits.error().text()});
    return failedStoreStatus(fits.error());
  }
  // The store goes on from the directory just made: the path is walked once.
  if (auto stored = storePart(turns, target, &*made, part); !stored) {
    return failedStoreStatus(stored.error());
  }
  return kStoredStatus;
}

}  // namespace

boost::asio::awaitable<void> receiveUpload(Services& services, http::ResponseWriter& w,
                                           http::Request& r) {
  // The form's temporary files are removed once the reply has been sent, and off
  // the event loop: unlinking a large spooled part can take a while. (The form
  // reads the body only while parsing, so outliving the request then is harmless.)
  auto form = std::make_shared<form::RequestForm>(
      r.method, contentTypeOf(r), r.rawQuery, *r.body,
      form::FormLimits{
          .maxMemory = kMaxMemory,
          .filePart = std::string(kFilePart),
          .ram = &services.fileBytesInRam(),
          .offload =
              [&services](auto work) { return offLoop(services.fileWork(), std::move(work)); },
          .pace = &services.spoolPace()});
  // Only a part held in a file makes the form's end slow; a form in memory ends
  // here, without two hand-offs.
  auto inFile = std::make_shared<bool>(false);
  w.atEnd([form, inFile, &services]() mutable {
    if (!*inFile) return form.reset();
    boost::asio::post(services.fileWork(), [form = std::move(form)]() mutable { form.reset(); });
  });
  const std::string relativePath = co_await form->formValue("relativePath");
  const std::string filename = co_await form->formValue("filename");
  util::LogLine({"relative path is", relativePath});
  util::LogLine({"file name is", filename});

  auto part = co_await form->formFile();
  if (!part) {
    util::ConsoleLine({part.error().text()});
    co_return;
  }

  w.write(headerEcho((*part)->header()));

  // The reply goes out when this returns, so its status can still follow the outcome.
  form::FilePart& filePart = **part;
  *inFile = filePart.held() != form::FilePart::Held::Memory;
  w.setStatus(co_await offLoop(services.fileWork(), [&] {
    return storeUpload(services.directoryTurns(), relativePath, filename, filePart);
  }));
}

}  // namespace server
