#pragma once
// The report's time stamp, from the local clock.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The local calendar time; `year` 0 when the local time cannot be read.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};
LocalTime local_time();

// Whole seconds since 1970-01-01 UTC, rounded down; nothing when the clock cannot be read.
std::optional<int64_t> system_seconds();

}  // namespace platform

// "2024-03-07 09:05:02" from the local time; when its year is 0, "epoch+{}s" from a system
// time not before 1970; else "unknown".
std::string time_stamp(const platform::LocalTime& local, std::optional<int64_t> system_seconds);
// The same from the clocks now. Any thread.
std::string time_stamp();
