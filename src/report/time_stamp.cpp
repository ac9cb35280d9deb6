/*
 * Formats the report's time stamp, preferring the local calendar time, then seconds since the
 * epoch, then "unknown".
 */
#include "report/time_stamp.h"

#include <fmt/format.h>

std::string time_stamp(const platform::LocalTime& t, std::optional<int64_t> system_seconds) {
  if (t.year != 0)
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
  // A negative count, meaning a time before 1970, falls through to "unknown".
  if (system_seconds && *system_seconds >= 0) return fmt::format("epoch+{}s", *system_seconds);
  return "unknown";
}

std::string time_stamp() {
  const auto local = platform::local_time();
  // The fallback clock is read only when the local time failed.
  return time_stamp(local, local.year != 0 ? std::nullopt : platform::system_seconds());
}
