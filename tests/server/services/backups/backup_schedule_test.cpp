#include "server/services/backups/backup_schedule.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "tests/server/services/backups/schedule_instants.hpp"

namespace dravik::server::services {
namespace {

using namespace std::chrono_literals;
using tests::millis;
using tests::utc;
using std::chrono::days;

std::string text(BackupInstant at) { return date::format("%F %T UTC", at); }

TEST(BackupInterval, FollowsTheFrequencyWithOnlyOffIgnoringCase) {
  struct Case {
    std::string frequency;
    std::optional<std::chrono::seconds> interval;
  };
  const std::vector<Case> cases = {
      {"off", std::nullopt},  {"OFF", std::nullopt},   {"Off", std::nullopt},  {"oFf", std::nullopt},
      {"daily", days(1)},     {"", days(1)},           {"weekly", days(7)},    {"Weekly", days(1)},
      {"monthly", days(30)},  {"MONTHLY", days(1)},    {"hourly", days(1)},    {" off", days(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_interval(c.frequency), c.interval) << "'" << c.frequency << "'";
  }
  EXPECT_EQ(backup_interval("daily"), std::chrono::seconds(86'400));
}

TEST(BackupTime, ParsesHoursAndMinutesStrictlyElseTwoOClockFlagged) {
  struct Case {
    std::string text;
    std::chrono::minutes since_midnight;
    bool defaulted;
  };
  const std::vector<Case> cases = {
      {"02:00", 2h, false},     {"2:00", 2h, false},       {"23:59", 23h + 59min, false},
      {"00:00", 0min, false},   {"14:05", 14h + 5min, false},
      {"25:00", 2h, true},      {"2:00 pm", 2h, true},     {"", 2h, true},
      {"24:00", 2h, true},      {"12:60", 2h, true},       {" 2:00", 2h, true},
      {"02:00 ", 2h, true},     {"002:00", 2h, true},      {"02:000", 2h, true},
      {"-1:00", 2h, true},      {"+2:00", 2h, true},       {"0200", 2h, true},
      {"02:", 2h, true},        {":30", 2h, true},         {"07:30", 7h + 30min, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_backup_time(c.text);
    EXPECT_EQ(parsed.since_midnight, c.since_midnight) << "'" << c.text << "'";
    EXPECT_EQ(parsed.defaulted, c.defaulted) << "'" << c.text << "'";
  }
}

TEST(NextBackupDue, NoBackupYetIsDueAtOnce) {
  const auto& zone = *date::locate_zone("Europe/Berlin");
  const auto now = utc(2026, 6, 10, 12);
  EXPECT_EQ(next_backup_due(now, std::nullopt, 2h, days(1), zone), std::nullopt);
  EXPECT_TRUE(is_backup_due(now, std::nullopt, 23h, days(30), zone));
}

// Berlin: CET (UTC+1), CEST (UTC+2) from 2026-03-29 02:00 to 2026-10-25 03:00
// local. New York: EST (UTC-5), EDT (UTC-4) from 2026-03-08 02:00 to
// 2026-11-01 02:00 local. Expected instants are written in UTC.
TEST(NextBackupDue, AnchorsOnTheNewestBackupInTheZone) {
  struct Case {
    const char* name;
    const char* zone;
    BackupInstant newest;
    std::chrono::minutes time_of_day;
    std::chrono::seconds interval;
    BackupInstant due;
  };
  const std::vector<Case> cases = {
      // 03:10 local, after 02:00 that day: 02:00 of the next day.
      {"taken after the time", "Europe/Berlin", utc(2026, 6, 10, 1, 10), 2h, days(1), utc(2026, 6, 11, 0)},
      {"taken after the time, monthly", "Europe/Berlin", utc(2026, 6, 10, 1, 10), 2h, days(30),
       utc(2026, 7, 10, 0)},
      // 01:30 local (23:30 UTC the day before): 02:00 the same local day, whatever the interval.
      {"taken before the time", "Europe/Berlin", utc(2026, 6, 9, 23, 30), 2h, days(1), utc(2026, 6, 10, 0)},
      {"taken before the time, weekly", "Europe/Berlin", utc(2026, 6, 9, 23, 30), 2h, days(7),
       utc(2026, 6, 10, 0)},
      {"taken before the time, monthly", "Europe/Berlin", utc(2026, 6, 9, 23, 30), 2h, days(30),
       utc(2026, 6, 10, 0)},
      // Exactly at the candidate: it is not later, so one interval on.
      {"taken exactly at the time", "Europe/Berlin", utc(2026, 6, 10, 0), 2h, days(1), utc(2026, 6, 11, 0)},
      {"taken exactly at the time, weekly", "Europe/Berlin", utc(2026, 6, 10, 0), 2h, days(7),
       utc(2026, 6, 17, 0)},
      // 02:30 does not exist on 2026-03-29: anchored on the backup (01:00 CET).
      {"time in the spring gap", "Europe/Berlin", utc(2026, 3, 29, 0), 2h + 30min, days(1), utc(2026, 3, 30, 0)},
      // 02:30 happens twice on 2026-10-25: anchored on the backup (00:30 CEST).
      {"time in the repeated autumn hour", "Europe/Berlin", utc(2026, 10, 24, 22, 30), 2h + 30min, days(1),
       utc(2026, 10, 25, 22, 30)},
      // Daily 04:00 across the spring change: a day of 86,400 s lands on 05:00 CEST...
      {"daily across spring", "Europe/Berlin", utc(2026, 3, 28, 3), 4h, days(1), utc(2026, 3, 29, 3)},
      // ... and the next one, anchored on that backup, is back at 04:00 CEST.
      {"daily after spring", "Europe/Berlin", utc(2026, 3, 29, 3), 4h, days(1), utc(2026, 3, 30, 2)},
      // Across the autumn change 04:00 CEST plus a day is 03:00 CET...
      {"daily across autumn", "Europe/Berlin", utc(2026, 10, 24, 2), 4h, days(1), utc(2026, 10, 25, 2)},
      // ... and the next, that same day, is back at 04:00 CET.
      {"daily after autumn", "Europe/Berlin", utc(2026, 10, 25, 2), 4h, days(1), utc(2026, 10, 25, 3)},
      {"spring gap in New York", "America/New_York", utc(2026, 3, 8, 6), 2h + 30min, days(1),
       utc(2026, 3, 9, 6)},
      {"repeated hour in New York", "America/New_York", utc(2026, 11, 1, 4, 15), 1h + 30min, days(1),
       utc(2026, 11, 2, 4, 15)},
      // 02:00 EDT plus a day is 01:00 EST.
      {"daily across autumn in New York", "America/New_York", utc(2026, 10, 31, 6), 2h, days(1),
       utc(2026, 11, 1, 6)},
      {"daily across spring in New York", "America/New_York", utc(2026, 3, 7, 7), 2h, days(1),
       utc(2026, 3, 8, 7)},
      // Local date, not the UTC one: 21:00 EST is the next day in UTC.
      {"evening in New York", "America/New_York", utc(2026, 1, 15, 2), 23h, days(1), utc(2026, 1, 15, 4)},
  };
  for (const auto& c : cases) {
    const auto& zone = *date::locate_zone(c.zone);
    const auto now = c.newest + 1s;
    const auto due = next_backup_due(now, millis(c.newest), c.time_of_day, c.interval, zone);
    ASSERT_TRUE(due.has_value()) << c.name;
    EXPECT_EQ(text(*due), text(c.due)) << c.name;
  }
}

TEST(NextBackupDue, ATimestampBeyondTheClockCountsAsNow) {
  const auto& zone = *date::locate_zone("Europe/Berlin");
  const auto now = utc(2026, 6, 10, 12);  // 14:00 CEST
  for (const std::int64_t far : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const auto due = next_backup_due(now, far, 2h, days(1), zone);
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(text(*due), text(utc(2026, 6, 11, 0))) << far;
  }
}

TEST(IsBackupDue, DueFromTheCandidateInstantOn) {
  const auto& zone = *date::locate_zone("Europe/Berlin");
  const auto newest = millis(utc(2026, 6, 10, 1, 10));  // 03:10 CEST
  const auto due_at = utc(2026, 6, 11, 0);
  struct Case {
    BackupInstant now;
    bool due;
  };
  const std::vector<Case> cases = {
      {due_at - 1ns, false}, {due_at, true}, {due_at + 1ns, true}, {utc(2026, 6, 10, 23, 59), false},
      {utc(2026, 6, 10, 1, 10), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_backup_due(c.now, newest, 2h, days(1), zone), c.due) << text(c.now);
  }
}

}  // namespace
}  // namespace dravik::server::services
