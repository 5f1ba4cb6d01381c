#pragma once

#include <chrono>
#include <cstdint>

#include <date/date.h>

#include "server/services/backups/backup_schedule.hpp"

namespace dravik::tests {

// The instant of a UTC calendar date and clock time.
inline server::services::BackupInstant utc(int y, unsigned m, unsigned d, int h, int min = 0) {
  return server::services::BackupInstant(date::sys_days(date::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(min));
}

// Unix milliseconds, as backup records store their time.
inline std::int64_t millis(server::services::BackupInstant at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace dravik::tests
