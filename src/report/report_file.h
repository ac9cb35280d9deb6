#pragma once
// The report file: a text written whole to a path the caller chose.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/expected.h"
#include "util/fd.h"

// Writes `text` unchanged to `path` (created, or cut to zero length when it exists; no
// folder is created) and answers once the system holds it on its storage and has closed it.
// Fails with "cannot write {path}: {reason}", at once for a path that is not a regular file,
// and also when the write-back or the close fails; a failed write leaves the bytes written
// before it.
Result<void> save_report(const std::string& path, std::string_view text);

// What one write call of the system did.
struct WriteStep {
  size_t written = 0;
  bool interrupted = false;  // nothing happened; the call is to be made again
  std::string error;         // the system's failure text; empty when the call succeeded
};
using WriteCall = std::function<WriteStep(const char* data, size_t size)>;

// Calls `write` until every byte is accepted. Fails with the system's text, or with
// "failed to write whole buffer" when a call accepts no byte.
Result<void> write_all(const WriteCall& write, std::string_view bytes);

namespace platform {

// A file open for writing only; closed when dropped. Others may read, write or delete it
// meanwhile.
class OutputFile {
 public:
  // Creates the file or cuts it to zero length; the error is the system's text. A path that
  // exists and is not a regular file (a named pipe, a device, a folder) is refused at once.
  static Result<OutputFile> create(const std::string& path);

  WriteStep write(const char* data, size_t size);
  // Waits until the data is on the file's storage, then closes the file, which is closed
  // afterwards whatever the answer: a write-back that fails (a full disk or quota, a share
  // that went away) shows only here. The error is the system's text for the first fault.
  Result<void> finish();

 private:
  explicit OutputFile(util::Fd fd) : fd_(std::move(fd)) {}
  util::Fd fd_;
};

}  // namespace platform
