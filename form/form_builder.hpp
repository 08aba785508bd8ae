// Turns the parts a MultipartReader reports into a MultipartForm, within the
// budgets of one request: plain field values share a fixed allowance, and file
// content shares the memory limit, beyond which a part goes to a temp file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "form/file_part.hpp"
#include "form/memory_budget.hpp"
#include "form/multipart_reader.hpp"
#include "form/query.hpp"
#include "form/spool_pace.hpp"

namespace form {

// Runs file work where blocking delays nobody else and resumes the caller with its
// outcome once it is done. The work must finish before the awaitable completes.
using Offload =
    std::function<boost::asio::awaitable<util::Result<void>>(std::function<util::Result<void>()>)>;

// What the owner of a form decides about it.
struct FormLimits {
  // File content that may count as in memory, shared by the file parts in body order.
  std::int64_t maxMemory;
  // The one file part the owner will look up: the first file part of this name is
  // kept; every other file part is read, counted against maxMemory and dropped.
  std::string filePart;
  // Body bytes the form parse holds in RAM across the process (kept parts' content,
  // large read buffers); null for no limit beyond maxMemory.
  MemoryBudget* ram = nullptr;
  // Where the parse runs the steps that may write, create or remove temp files;
  // empty to run them in place.
  Offload offload = nullptr;
  // With an offload hook: ordinary spool writes run in place while this pace finds
  // the disk fast (the move out of memory and every removal still go through the
  // hook); null hands every step that may write to the hook. Must outlive the form.
  SpoolPace* pace = nullptr;
};

struct MultipartForm {
  Values values;                 // plain fields in body order
  std::optional<FilePart> file;  // the first file part named FormLimits::filePart
};

class FormBuilder : public PartSink {
 public:
  // What the plain field values of one body may add up to, exclusive.
  static constexpr std::int64_t kMaxValueBytes = 10 << 20;
  // File bytes held in RAM per part; beyond this, a part within the allowance
  // is held in an unnamed file (see FilePart::Held).
  static constexpr std::int64_t kHeldInMemory = 1 << 20;

  explicit FormBuilder(FormLimits limits);

  // A part counts when its Content-Disposition parses, is "form-data" (any case)
  // and has a non-empty name; with a non-empty filename it is a file part, else a
  // plain field. Other parts are read and dropped.
  util::Result<void> partBegin(MimeHeader header) override;

  // Plain field bytes fail with "multipart: message too large" once all values
  // reach kMaxValueBytes. The kept file part's bytes stay in memory while the part
  // fits what is left of maxMemory (in RAM up to kHeldInMemory and while the RAM
  // budget lasts, else in an unnamed file); the moment it does not, the part moves
  // whole to a new named SpoolFile (failing with its create or write error). Bytes
  // of other file parts are only counted.
  util::Result<void> partData(std::string_view bytes) override;

  // Ends the part; a file part that stayed within what was left of maxMemory uses
  // up its size of it, whether kept or not.
  util::Result<void> partEnd() override;

  // Whether handing this builder at most `upcoming` more content bytes (any parts,
  // any number of them) may touch a temp file: the kept file part is already in a
  // file, or those bytes could take it out of memory (past kHeldInMemory, past
  // what is left of maxMemory, or past the RAM budget) or end it empty with no
  // memory left. False once the kept part is complete: nothing else is written.
  bool mayWrite(std::int64_t upcoming) const;

  // Whether those bytes may do more than append to the kept part's file: create a
  // temp file, move the part out of memory into one (everything held so far in a
  // single write) or name its unnamed file. Implies mayWrite(upcoming).
  bool mayMoveToFile(std::int64_t upcoming) const;

  // Whether the form built so far holds a temp file, whose removal may be slow.
  bool holdsFile() const;

  // The form built so far.
  MultipartForm take() { return std::move(form_); }

 private:
  enum class Kind { Skip, Field, KeptFile, UnusedFile };

  util::Result<void> holdWithinAllowance(std::string_view bytes);
  util::Result<void> spool(std::string_view bytes);

  FormLimits limits_;
  MultipartForm form_;
  std::int64_t memoryLeft_;
  std::int64_t valueLeft_ = kMaxValueBytes;
  Kind kind_ = Kind::Skip;
  std::string name_;
  std::string value_;
  std::optional<FilePart> part_;  // the kept file part while it is read
  std::int64_t unusedBytes_ = 0;  // content of the unused file part being read
};

}  // namespace form
