#include "server/services/backups/backup_schedule.hpp"

#include <algorithm>
#include <charconv>

#include <date/tz.h>

#include "core/text/case.hpp"

namespace dravik::server::services {

namespace {

using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Room above and below a timestamp for its local date and two monthly steps,
// so no sum on the clock's nanoseconds overflows.
constexpr milliseconds kTimestampMargin = days(64);

bool representable(std::int64_t timestamp_ms) {
  const auto limit = std::chrono::duration_cast<milliseconds>(BackupInstant::duration::max()) - kTimestampMargin;
  return timestamp_ms <= limit.count() && timestamp_ms >= -limit.count();
}

// One or two decimal digits at the front of `text`, at most `max`.
std::optional<int> take_number(std::string_view& text, int max) {
  std::size_t digits = 0;
  while (digits < text.size() && digits < 2 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  int value = 0;
  std::from_chars(text.data(), text.data() + digits, value);
  if (value > max) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

std::optional<std::chrono::minutes> parse_time_of_day(std::string_view text) {
  const auto hours = take_number(text, 23);
  if (!hours || text.empty() || text.front() != ':') return std::nullopt;
  text.remove_prefix(1);
  const auto minutes = take_number(text, 59);
  if (!minutes || !text.empty()) return std::nullopt;
  return std::chrono::hours(*hours) + std::chrono::minutes(*minutes);
}

}  // namespace

std::optional<seconds> backup_interval(std::string_view frequency) {
  if (core::text::ascii_iequals(frequency, "off")) return std::nullopt;
  if (frequency == "monthly") return days(30);
  if (frequency == "weekly") return days(7);
  return days(1);
}

BackupTimeOfDay parse_backup_time(std::string_view text) {
  if (const auto parsed = parse_time_of_day(text)) return {*parsed, false};
  return {kDefaultBackupTime, true};
}

std::optional<BackupInstant> next_backup_due(BackupInstant now, std::optional<std::int64_t> newest_timestamp_ms,
                                             std::chrono::minutes time_of_day, seconds interval,
                                             const date::time_zone& zone) {
  if (!newest_timestamp_ms) return std::nullopt;
  const BackupInstant newest =
      representable(*newest_timestamp_ms) ? BackupInstant(milliseconds(*newest_timestamp_ms)) : now;

  const auto local_date = date::floor<days>(zone.to_local(newest));
  const date::local_seconds local_candidate = local_date + time_of_day;
  const date::local_info info = zone.get_info(local_candidate);
  // A clock time the zone skips or shows twice that day has no one instant.
  BackupInstant due = newest;
  if (info.result == date::local_info::unique) {
    due = BackupInstant(local_candidate.time_since_epoch() - info.first.offset);
  }
  // Steps on the instant, so across a clock change the local time shifts.
  const seconds step = std::max(interval, seconds(1));
  while (due <= newest) due += step;
  return due;
}

bool is_backup_due(BackupInstant now, std::optional<std::int64_t> newest_timestamp_ms,
                   std::chrono::minutes time_of_day, seconds interval, const date::time_zone& zone) {
  const auto due = next_backup_due(now, newest_timestamp_ms, time_of_day, interval, zone);
  return !due || now >= *due;
}

}  // namespace dravik::server::services
