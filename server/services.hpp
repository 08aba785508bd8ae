// What the requests of one server share: made once by whoever runs the server (the
// program's main, or a test's fixture) and handed to the handlers, which keep no
// state of their own from one request to the next.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "form/memory_budget.hpp"
#include "form/spool_pace.hpp"
#include "server/directory_turns.hpp"

namespace server {

// File data all requests together hold in RAM; past it, parts within their
// request's own limit wait in unnamed temp files instead.
inline constexpr std::int64_t kFileBytesInRam = 256 << 20;

class Services {
 public:
  Services();
  // Waits for the file work still queued (the removal of a form's files, say).
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The threads that do file work off the event loops (server/file_work.hpp).
  boost::asio::thread_pool& fileWork() { return fileWork_; }
  // The RAM the requests' file parts may hold together.
  form::MemoryBudget& fileBytesInRam() { return fileBytesInRam_; }
  // The requests share one spool disk, so they share its pace.
  form::SpoolPace& spoolPace() { return spoolPace_; }
  // The turns at changing each directory of the tree.
  DirectoryTurns& directoryTurns() { return directoryTurns_; }

 private:
  boost::asio::thread_pool fileWork_;
  form::MemoryBudget fileBytesInRam_{kFileBytesInRam};
  form::SpoolPace spoolPace_;
  DirectoryTurns directoryTurns_;
};

}  // namespace server
