/*
 * Writes a report text to a file. `save_report` opens a `platform::OutputFile`, feeds it the text
 * through `write_all` in bounded chunks, then calls `finish`.
 */
#include "report/report_file.h"

#include <algorithm>

#include <fmt/format.h>

namespace {
// Keeps each call well inside what every system accepts in one write.
constexpr size_t kMaxChunk = size_t{1} << 30;
}  // namespace

Result<void> write_all(const WriteCall& write, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // For example, a 3 GiB text takes at least three calls.
    const size_t chunk = std::min(bytes.size() - done, kMaxChunk);
    const WriteStep step = write(bytes.data() + done, chunk);
    if (step.interrupted) continue;
    if (!step.error.empty()) return std::unexpected(step.error);
    // Without this check, a call accepting nothing would loop forever.
    if (step.written == 0) return std::unexpected(std::string("failed to write whole buffer"));
    done += std::min(step.written, chunk);
  }
  return {};
}

Result<void> save_report(const std::string& path, std::string_view text) {
  auto fail = [&](const std::string& reason) {
    return std::unexpected(fmt::format("cannot write {}: {}", path, reason));
  };
  auto file = platform::OutputFile::create(path);
  if (!file) return fail(file.error());
  auto written =
      write_all([&](const char* data, size_t size) { return file->write(data, size); }, text);
  // `finish` runs even after a failed write so the file is closed, and a write error is reported
  // ahead of a finish error.
  auto finished = file->finish();
  if (!written) return fail(written.error());
  if (!finished) return fail(finished.error());
  return {};
}
