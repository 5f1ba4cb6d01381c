/*
 * Drives a real BackupScheduler over a hand-set clock and checks which instances each pass backs
 * up, what it logs and how long it waits after failures. The fixture supplies a fake instance
 * lookup and a run callback that performs no backup: a good run only writes a record into a
 * temporary directory. A real BackupService is built on that same directory, so one pass's result
 * becomes the newest backup the next pass measures from. A test sets the instance records, picks
 * the ids that fail or are held, then calls pass_at with an instant and compares the number of
 * runs.
 */
#include "server/services/backups/backup_scheduler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <date/tz.h>

#include "server/services/backups/backup_service.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/services/backups/schedule_instants.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::services {
namespace {

using namespace std::chrono_literals;
using tests::millis;
using tests::utc;
using core::model::InstanceConfig;
using core::model::InstanceError;
using std::chrono::days;

// Sits between the level and the message in each captured line, so the expected log texts below
// are built as level, this prefix, message.
constexpr std::string_view kLog = "dravik_server::services::backups: ";

// The registry's records and nothing else; tests change them between passes.
class FakeLookup : public instance::InstanceLookup, public std::enable_shared_from_this<FakeLookup> {
 public:
  const std::filesystem::path& instances_dir() const override { return dir_; }
  // Linear search that hands back a copy of the first record with this id, or a not-found error.
  // Editing the instances vector afterwards does not alter a record already returned.
  std::expected<InstanceConfig, InstanceError> get_instance(std::string_view id) const override {
    for (const auto& instance : instances) {
      if (instance.id == id) return instance;
    }
    return std::unexpected(InstanceError::not_found(std::string(id)));
  }
  std::vector<InstanceConfig> list_instances() const override { return instances; }
  std::optional<InstanceConfig> find_instance_by_internal_port(std::int32_t) const override { return std::nullopt; }
  std::optional<InstanceConfig> find_instance_by_external_port(std::int32_t) const override { return std::nullopt; }
  std::optional<InstanceConfig> active_instance() const override { return std::nullopt; }
  // Needs the lookup to be owned by a shared_ptr, as the fixture's is; on a plain local object
  // weak_from_this would give an empty pointer.
  std::weak_ptr<const instance::InstanceLookup> weak_lookup() const override { return weak_from_this(); }

  std::vector<InstanceConfig> instances;

 private:
  std::filesystem::path dir_;
};

InstanceConfig instance_record(std::string id, std::string name, std::string frequency, std::string time = "02:00") {
  InstanceConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.backup_frequency = std::move(frequency);
  config.backup_time = std::move(time);
  return config;
}

// Holds the state that the scheduler's callbacks read and write. They capture the fixture by
// pointer, so a test can change the clock, the held ids or the failing ids after the scheduler is
// built, and the next pass sees the change.
class BackupSchedulerTest : public ::testing::Test {
 protected:
  BackupScheduler make_scheduler(const date::time_zone* zone) {
    BackupSchedulerOptions options;
    options.instances = lookup;
    options.backups = service;
    options.clock = [this] { return now; };
    options.zone = zone;
    // Any id in marked is reported as being in the middle of a restore; nullopt means no operation
    // holds the instance.
    options.operation = [this](std::string_view id) -> std::optional<instance::OperationKind> {
      if (marked.contains(std::string(id))) return instance::OperationKind::restore;
      return std::nullopt;
    };
    // A good run leaves a record stamped with the clock, as a real one does.
    options.run = [this](const std::string& id) -> std::expected<BackupEntry, BackupError> {
      // Recorded before the failure check, so a failed run counts in pass_at just like a good one.
      runs.push_back(id);
      events.push_back("start " + id);
      if (failing.contains(id)) {
        events.push_back("end " + id);
        return std::unexpected(BackupError::io("Backup failed: ERROR during compression: disk full"));
      }
      // The record carries the pass's own instant, which makes it the newest backup when the next
      // due time is worked out.
      const auto entry = add_backup(id, now);
      events.push_back("end " + id);
      return entry;
    };
    return BackupScheduler(std::move(options));
  }
  BackupScheduler make_scheduler() { return make_scheduler(zone_); }

  // Writes only the record file, at backups/<instance id>/ under the data directory, without
  // creating the archive its filename names. Tests call it directly to plant an earlier backup
  // without a run.
  BackupEntry add_backup(const std::string& id, BackupInstant at) {
    // The sequence number keeps ids distinct when two backups share a millisecond, which would
    // otherwise make the second record overwrite the first.
    const auto backup_id = fmt::format("backup-{}-{}", millis(at), sequence_++);
    BackupEntry entry{.id = backup_id,
                      .instance_id = id,
                      .filename = backup_archive_name(backup_id),
                      .timestamp = millis(at),
                      .size_bytes = 3,
                      .trigger_type = std::string(kBackupTriggerScheduled),
                      .status = std::string(kBackupStatusCompleted),
                      .logs = {}};
    data.write((std::filesystem::path("backups") / id / backup_record_name(backup_id)).string(),
               serialize_backup_entry(entry));
    return entry;
  }

  // How many runs the pass at `at` made.
  std::size_t pass_at(BackupScheduler& scheduler, BackupInstant at) {
    // The clock has to move before the pass starts, because the scheduler reads this member
    // through its callback.
    now = at;
    // The runs list grows over the whole test, so the count for this pass is the difference.
    const auto before = runs.size();
    scheduler.schedule_pass();
    return runs.size() - before;
  }

  tests::LogCapture logs;
  tests::TempDir data;
  std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
  // Members are initialised in declaration order, so data and lookup must stay above this line.
  std::shared_ptr<BackupService> service = std::make_shared<BackupService>(data.path(), lookup);
  BackupInstant now = utc(2026, 6, 10, 12);
  std::set<std::string> marked;
  std::set<std::string> failing;
  std::vector<std::string> runs;
  std::vector<std::string> events;

 private:
  const date::time_zone* zone_ = date::locate_zone("Europe/Berlin");
  int sequence_ = 0;
};

TEST_F(BackupSchedulerTest, FirstBackupComesAtTheFirstPassThenFollowsTheTimeInTheZone) {
  lookup->instances = {instance_record("a1b2c3d4", "Survival", "daily", "23:59")};
  auto scheduler = make_scheduler();

  // 14:00 in Berlin, long before 23:59: no backup yet, so due at once.
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 12)), 1u);
  EXPECT_TRUE(tests::contains(logs.lines(),
                              fmt::format("INFO {}Running scheduled backup for instance 'Survival' (a1b2c3d4)", kLog)))
      << logs.lines();
  EXPECT_EQ(service->list_backups("a1b2c3d4").size(), 1u);

  // From then on 23:59 local (21:59 UTC) of the backup's day.
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 21, 58)), 0u);
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 21, 59)), 1u);
  // 00:10 on 11 June in Berlin. The backup made exactly at 23:59 counts for that day, so the next
  // one is due a full day after it.
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 22, 10)), 0u);
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 11, 21, 59)), 1u);
  EXPECT_EQ(runs, (std::vector<std::string>{"a1b2c3d4", "a1b2c3d4", "a1b2c3d4"}));
}

TEST_F(BackupSchedulerTest, OnlyOffIgnoresCaseAndCapitalisedWeeklyMeansDaily) {
  struct Case {
    std::string frequency;
    bool due_next_day;
  };
  // A backup at 03:10 in Berlin; the pass at 02:00 the next day.
  const std::vector<Case> cases = {
      {"off", false},   {"OFF", false},     {"Off", false},     {"weekly", false}, {"monthly", false},
      {"Weekly", true}, {"MONTHLY", true},  {"daily", true},    {"", true},        {"hourly", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own id, such as c0000003 for the fourth, so records written for earlier
    // cases in the shared directory belong to other instances.
    const std::string id = fmt::format("c{:07}", &c - cases.data());
    lookup->instances = {instance_record(id, "Case", c.frequency)};
    add_backup(id, utc(2026, 6, 10, 1, 10));
    auto scheduler = make_scheduler();
    // 03:10 is already past 02:00, so a daily schedule is due at 02:00 on 11 June, this very pass,
    // while weekly waits until 17 June and monthly until 10 July.
    EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 11, 0)), c.due_next_day ? 1u : 0u) << "'" << c.frequency << "'";
    // Off never runs, not even a first backup.
    lookup->instances = {instance_record(id + "x", "Fresh", c.frequency)};
    const bool off = c.frequency == "off" || c.frequency == "OFF" || c.frequency == "Off";
    EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 11, 0)), off ? 0u : 1u) << "'" << c.frequency << "'";
  }
}

TEST_F(BackupSchedulerTest, AnUnreadableTimeWarnsAtEveryEvaluationAndMeansTwoOClock) {
  int round = 0;
  for (const std::string time : {"25:00", "2:00 pm", ""}) {
    const std::string id = fmt::format("odd{}", round);
    const std::string fresh = fmt::format("fresh{}", round++);
    lookup->instances = {instance_record(id, "Odd", "daily", time), instance_record(fresh, "Fresh", "daily", time),
                         instance_record("offoff00", "Off", "OFF", time)};
    add_backup(id, utc(2026, 6, 10, 1, 10));  // 03:10 in Berlin
    auto scheduler = make_scheduler();
    // The quoted time differs in each round, so the counts below start from zero every time
    // although the log is never cleared.
    const std::string warning = fmt::format("WARN {}Invalid backupTime '{}', defaulting to 02:00\n", kLog, time);

    // Only the instance with a backup is evaluated; the fresh one gets its
    // first backup (at 01:59 in Berlin) and the one switched off nothing.
    EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 23, 59)), 1u) << time;
    EXPECT_EQ(runs.back(), fresh);
    // The single warning comes from the instance with a backup. A first backup is due whatever the
    // time says, so the fresh instance runs without its time being parsed.
    EXPECT_EQ(tests::count_of(logs.lines(), warning), 1u) << logs.lines();
    // 02:00 in Berlin: both are due, and both are evaluated.
    EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 11, 0)), 2u) << time;
    // One warning from the first pass plus two from this one. The fresh instance was backed up at
    // 01:59 local, before 02:00, so it is due again a minute later.
    EXPECT_EQ(tests::count_of(logs.lines(), warning), 3u) << logs.lines();
    EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 11, 0, 10)), 0u) << time;
    // Nothing is due ten minutes on, yet finding that out parses both times again: 3 + 2 = 5.
    EXPECT_EQ(tests::count_of(logs.lines(), warning), 5u) << logs.lines();
  }
}

TEST_F(BackupSchedulerTest, TheInjectedZoneDecidesTheLocalTime) {
  // 12:00 UTC is 14:00 in Berlin and 08:00 in New York; the schedule says 09:00.
  const auto newest = utc(2026, 6, 10, 12);
  // In Berlin the backup at 14:00 is past 09:00, so the next is 09:00 CEST the following day,
  // 07:00 UTC. In New York 08:00 is still before 09:00, so it is due the same day at 13:00 UTC.
  for (const auto& [zone, due_at] : {std::pair{"Europe/Berlin", utc(2026, 6, 11, 7)},
                                     std::pair{"America/New_York", utc(2026, 6, 10, 13)}}) {
    const std::string id = zone[0] == 'E' ? "berlin00" : "newyork0";
    lookup->instances = {instance_record(id, "Zoned", "daily", "09:00")};
    add_backup(id, newest);
    auto scheduler = make_scheduler(date::locate_zone(zone));
    EXPECT_EQ(pass_at(scheduler, due_at - 1s), 0u) << zone;
    EXPECT_EQ(pass_at(scheduler, due_at), 1u) << zone;
  }
}

TEST_F(BackupSchedulerTest, WithoutAZoneOnlyFirstBackupsRun) {
  lookup->instances = {instance_record("a1b2c3d4", "Survival", "daily")};
  auto scheduler = make_scheduler(nullptr);
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 12)), 1u);
  // Thirty days later a daily schedule would be long overdue, but a time of day cannot be placed
  // without a zone.
  EXPECT_EQ(pass_at(scheduler, utc(2026, 7, 10, 12)), 0u);
}

TEST_F(BackupSchedulerTest, AnInstanceHeldByAnOperationIsLeftForTheNextPass) {
  lookup->instances = {instance_record("a1b2c3d4", "Survival", "daily"), instance_record("b2c3d4e5", "Creative", "daily")};
  marked = {"a1b2c3d4"};
  auto scheduler = make_scheduler();
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 12)), 1u);
  EXPECT_EQ(runs, std::vector<std::string>{"b2c3d4e5"});
  EXPECT_FALSE(tests::contains(logs.lines(), "(a1b2c3d4)")) << logs.lines();

  marked.clear();
  // Only the instance that was held runs now; the other has its backup from 12:00 UTC and is not
  // due before 02:00 in Berlin.
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 12, 10)), 1u);
  EXPECT_EQ(runs.back(), "a1b2c3d4");
}

TEST_F(BackupSchedulerTest, DueInstancesRunOneAfterAnotherAndAFailureDoesNotStopThePass) {
  lookup->instances = {instance_record("a1b2c3d4", "Survival", "daily"),
                       instance_record("b2c3d4e5", "Creative", "weekly"),
                       instance_record("c3d4e5f6", "Resting", "off")};
  failing = {"a1b2c3d4"};
  auto scheduler = make_scheduler();
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 12)), 2u);
  EXPECT_EQ(events, (std::vector<std::string>{"start a1b2c3d4", "end a1b2c3d4", "start b2c3d4e5", "end b2c3d4e5"}));
  const std::string expected =
      fmt::format("INFO {0}Running scheduled backup for instance 'Survival' (a1b2c3d4)\n"
                  "ERROR {0}Scheduled backup failed for instance a1b2c3d4: Backup failed: ERROR during compression: "
                  "disk full\n"
                  "INFO {0}Running scheduled backup for instance 'Creative' (b2c3d4e5)\n",
                  kLog);
  // Comparing the whole log also shows that the instance switched off leaves no line.
  EXPECT_EQ(logs.lines(), expected);
}

// After the n-th failure in a row the instance waits 10 min * 2^(n-1), at
// most one interval; a success forgets the failures.
TEST_F(BackupSchedulerTest, FailedRunsBackOffDoublingUpToOneIntervalUntilOneSucceeds) {
  struct Case {
    std::string frequency;
    std::chrono::minutes interval;
  };
  for (const auto& c : {Case{"daily", days(1)}, Case{"weekly", days(7)}}) {
    const std::string id = c.frequency == "daily" ? "daily000" : "weekly00";
    lookup->instances = {instance_record(id, "Flaky", c.frequency)};
    failing = {id};
    auto scheduler = make_scheduler();
    // No backup is ever recorded while the runs fail, so the instance stays due and only the wait
    // holds it back.
    BackupInstant failed_at = utc(2026, 6, 10, 12);
    ASSERT_EQ(pass_at(scheduler, failed_at), 1u);

    std::vector<std::chrono::minutes> delays;
    // Fourteen delays take both schedules past their cap. Daily reaches 1,280 minutes at the
    // eighth and is held to 1,440 from the ninth; weekly reaches 5,120 at the tenth and is held to
    // 10,080 from the eleventh.
    for (int failures = 1; failures <= 14; ++failures) {
      const auto retry = scheduler.retry_after(id);
      ASSERT_TRUE(retry.has_value());
      const auto delay = std::chrono::duration_cast<std::chrono::minutes>(*retry - failed_at);
      delays.push_back(delay);
      EXPECT_EQ(pass_at(scheduler, *retry - 1s), 0u) << c.frequency << " failure " << failures;
      // Each wait is measured from the latest failed attempt, so the retry instant becomes the
      // start of the next one.
      failed_at = *retry;
      ASSERT_EQ(pass_at(scheduler, failed_at), 1u) << c.frequency << " failure " << failures;
    }
    std::vector<std::chrono::minutes> expected;
    for (std::chrono::minutes delay = 10min; expected.size() < delays.size(); delay *= 2) {
      expected.push_back(std::min(delay, c.interval));
    }
    EXPECT_EQ(delays, expected) << c.frequency;
    EXPECT_EQ(delays.back(), c.interval);

    // A good run forgets the failures: the next failure waits ten minutes again.
    failing.clear();
    const auto retry = scheduler.retry_after(id);
    ASSERT_EQ(pass_at(scheduler, *retry), 1u);
    EXPECT_EQ(scheduler.retry_after(id), std::nullopt);
    failing = {id};
    // One interval after the good backup is late enough whatever its time of day, since the due
    // instant falls on or before it.
    const auto next_due = *retry + c.interval;
    ASSERT_EQ(pass_at(scheduler, next_due), 1u);
    EXPECT_EQ(scheduler.retry_after(id), next_due + 10min);
  }
}

TEST_F(BackupSchedulerTest, SwitchingOffOrDeletingForgetsTheFailures) {
  lookup->instances = {instance_record("a1b2c3d4", "Survival", "daily"), instance_record("b2c3d4e5", "Creative", "daily")};
  failing = {"a1b2c3d4", "b2c3d4e5"};
  auto scheduler = make_scheduler();
  ASSERT_EQ(pass_at(scheduler, utc(2026, 6, 10, 12)), 2u);
  ASSERT_TRUE(scheduler.retry_after("a1b2c3d4"));
  ASSERT_TRUE(scheduler.retry_after("b2c3d4e5"));

  // One record is switched off and the other is gone, so a single pass covers both ways of
  // forgetting.
  lookup->instances = {instance_record("a1b2c3d4", "Survival", "Off")};
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 12, 1)), 0u);
  EXPECT_EQ(scheduler.retry_after("a1b2c3d4"), std::nullopt);
  EXPECT_EQ(scheduler.retry_after("b2c3d4e5"), std::nullopt);

  // Switched on again, it is tried at once.
  lookup->instances = {instance_record("a1b2c3d4", "Survival", "daily")};
  // 12:02 is still inside the ten-minute wait that began at 12:00, so a run here shows that the
  // wait was dropped and had not simply expired.
  EXPECT_EQ(pass_at(scheduler, utc(2026, 6, 10, 12, 2)), 1u);
}

}  // namespace
}  // namespace dravik::server::services
