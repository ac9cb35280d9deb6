#include <time.h>

#include "report/time_stamp.h"

namespace platform {

LocalTime local_time() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &tm)) return {};
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<int64_t> system_seconds() {
  struct timespec ts {};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  // tv_sec already counts down for times before 1970, with tv_nsec non-negative.
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace platform
