// What the owner of a form decides about its parse: the memory it may take, the
// part it will look up, and where file work runs.
#pragma once

#include <cstdint>
#include <string>

#include "form/feed_runner.hpp"
#include "form/memory_budget.hpp"
#include "form/spool_pace.hpp"

namespace form {

struct FormLimits {
  // File content that may count as in memory, shared by the file parts in body order.
  std::int64_t maxMemory;
  // The one file part the owner will look up: the first file part of this name is
  // kept; every other file part is read, counted against maxMemory and dropped.
  std::string filePart;
  // Body bytes the form parse holds in RAM across the process (kept parts' content,
  // large read buffers); null for no limit beyond maxMemory.
  MemoryBudget* ram = nullptr;
  // Where the parse runs the steps that may write, create or remove spool files;
  // empty to run them in place (FeedRunner).
  Offload offload = nullptr;
  // With an offload hook: ordinary spool writes run in place while this pace finds
  // the disk fast (the move out of memory and every removal still go through the
  // hook); null hands every step that may write to the hook. Must outlive the form.
  SpoolPace* pace = nullptr;
};

}  // namespace form
