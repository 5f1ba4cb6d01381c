// Backup schedule fields as stored in an instance record, and any newest
// backup timestamp: the time of day stays within a day, and the due instant
// lies after the backup by at most one interval plus the day it starts from.

#include <chrono>
#include <cstring>
#include <string>

#include <date/tz.h>

#include "fuzz/fuzz_check.hpp"
#include "server/services/backups/backup_schedule.hpp"

namespace services = dravik::server::services;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = dravik::fuzz::as_text(data, size);
  const std::string_view frequency = dravik::fuzz::take_line(rest);
  const std::string_view time_text = dravik::fuzz::take_line(rest);

  const auto time = services::parse_backup_time(time_text);
  check(time.since_midnight >= std::chrono::minutes(0) && time.since_midnight < std::chrono::hours(24),
        "the time of day lies within a day");
  if (!time.defaulted) {
    const auto again = services::parse_backup_time(date::format("%H:%M", time.since_midnight));
    check(!again.defaulted && again.since_midnight == time.since_midnight, "a parsed time reads back the same");
  }
  const auto interval = services::backup_interval(frequency);
  if (!interval || rest.size() < sizeof(std::int64_t) + 1) return 0;

  std::int64_t newest_ms = 0;
  std::memcpy(&newest_ms, rest.data(), sizeof newest_ms);
  static const char* const kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                       "Pacific/Kiritimati"};
  const auto& zone = *date::locate_zone(kZones[static_cast<unsigned char>(rest[8]) % std::size(kZones)]);

  const auto now = services::BackupInstant(std::chrono::hours(24 * 365 * 56));
  const auto due = services::next_backup_due(now, newest_ms, time.since_midnight, *interval, zone);
  check(due.has_value(), "a backup gives a due instant");
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                         services::BackupInstant::duration::max()) - std::chrono::days(64);
  const bool representable = newest_ms <= limit.count() && newest_ms >= -limit.count();
  const auto newest = representable ? services::BackupInstant(std::chrono::milliseconds(newest_ms)) : now;
  check(*due > newest, "due after the newest backup");
  check(*due - newest <= *interval + std::chrono::days(2), "due within an interval and a day of the backup");
  // A timestamp beyond the clock anchors on `now`, so only a real one keeps its due instant as `now` moves.
  if (representable) {
    check(services::is_backup_due(*due, newest_ms, time.since_midnight, *interval, zone), "due at the due instant");
    check(!services::is_backup_due(*due - std::chrono::nanoseconds(1), newest_ms, time.since_midnight, *interval,
                                   zone),
          "not due before the due instant");
  } else {
    check(!services::is_backup_due(now, newest_ms, time.since_midnight, *interval, zone),
          "a timestamp beyond the clock is not due at once");
  }
  return 0;
}
