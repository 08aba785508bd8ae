// Where the steps of one form's parse run. A step that only touches memory runs
// in place. With an offload hook, a step that may create, name or remove a file,
// or move a part out of memory, runs through the hook; so does every step that
// may append once the disk has shown itself slow (a step of this parse, or of
// any parse lately: SpoolPace). Other appends run in place, timed: in the page
// cache they cost far less than a hand-off. A form held in memory is parsed
// without a single hand-off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "form/part_content.hpp"
#include "form/spool_pace.hpp"
#include "util/error.hpp"

namespace form {

// Runs file work where blocking delays nobody else and resumes the caller with its
// outcome once it is done. The work must finish before the awaitable completes.
using Offload =
    std::function<boost::asio::awaitable<util::Result<void>>(std::function<util::Result<void>()>)>;

class FeedRunner {
 public:
  using Step = std::function<util::Result<void>()>;

  // Without `offload` every step runs in place; without `pace` every step that
  // may write goes through `offload`. `pace` must outlive this.
  FeedRunner(Offload offload, SpoolPace* pace) : offload_(std::move(offload)), pace_(pace) {}

  // Runs `step`, which does at most `work`, and yields its outcome. While it runs
  // elsewhere the caller stays suspended here, so the step may use what the
  // caller holds.
  boost::asio::awaitable<util::Result<void>> run(FileWork work, Step step);

  // Runs `removal`, which removes files, through the hook when there is one:
  // unlinking a large file can take long.
  boost::asio::awaitable<void> remove(std::function<void()> removal);

 private:
  Offload offload_;
  SpoolPace* pace_;
  bool slow_ = false;  // a step of this parse was slow: the rest are handed off
};

}  // namespace form
