#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// Only declared here: the library's definitions change the layout of its
// types, so just the units that include <date/tz.h> compile with them.
namespace date {
class time_zone;
}

namespace dravik::server::services {

using BackupInstant = std::chrono::system_clock::time_point;

inline constexpr std::chrono::minutes kDefaultBackupTime = std::chrono::hours(2);
// Logged (with the stored text) at every evaluation of an unparsable time.
inline constexpr std::string_view kInvalidBackupTimeWarning = "Invalid backupTime '{}', defaulting to 02:00";

// The pause between scheduled backups; nothing when the schedule is off.
// Only "off" ignores letter case: "Weekly" or "MONTHLY" mean daily.
std::optional<std::chrono::seconds> backup_interval(std::string_view frequency);

struct BackupTimeOfDay {
  std::chrono::minutes since_midnight = kDefaultBackupTime;
  // The text did not parse and 02:00 stands in; the caller warns.
  bool defaulted = false;
};

// "HH:MM" on a 24-hour clock (one or two digits each), nothing around it.
BackupTimeOfDay parse_backup_time(std::string_view text);

// When the next scheduled backup falls due, anchored on the newest backup
// (milliseconds since the Unix epoch): the first instant later than it at
// which the local clock of `zone` shows `time_of_day` on the backup's local
// date, stepped on by whole intervals. A time of day the zone skips or
// repeats that date anchors on the backup itself. Nothing when there is no
// backup yet, which means due at once; a timestamp too far out to represent
// counts as `now`.
std::optional<BackupInstant> next_backup_due(BackupInstant now, std::optional<std::int64_t> newest_timestamp_ms,
                                             std::chrono::minutes time_of_day, std::chrono::seconds interval,
                                             const date::time_zone& zone);

bool is_backup_due(BackupInstant now, std::optional<std::int64_t> newest_timestamp_ms,
                   std::chrono::minutes time_of_day, std::chrono::seconds interval, const date::time_zone& zone);

}  // namespace dravik::server::services
