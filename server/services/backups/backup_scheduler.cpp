/*
 * Decides on each pass which instances need a backup and runs those one after another. A pass
 * takes the current instance list, drops failure records of instances no longer in it, then checks
 * each instance's schedule, running operation, retry pause and due time, in that order. The run
 * itself goes through a callback that blocks until the backup ends, and its result either clears
 * or extends the failure record. That record is the only state kept between passes. The factory at
 * the end wires the callbacks to the registry and the backup service.
 */
#include "server/services/backups/backup_scheduler.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <date/tz.h>

#include "core/log/logging.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/services/backups/backup_service.hpp"

namespace dravik::server::services {
namespace {

constexpr const char* kFallbackZone = "Etc/UTC";

std::shared_ptr<spdlog::logger> scheduler_log() { return core::log::logger(kBackupsLogTarget); }

// FirstRetry doubled per earlier failure in a row, capped at `interval`.
std::chrono::seconds scheduled_retry_delay(unsigned failures, std::chrono::seconds interval) {
  std::chrono::seconds delay = std::min(kScheduledBackupFirstRetry, interval);
  // With a daily interval (86400 s) the delays are 600, 1200, 2400 and so on; the eighth failure
  // gives 76800 and the ninth is cut to 86400. The loop ends once the cap is reached, so a long
  // row of failures cannot overflow the delay.
  for (unsigned i = 1; i < failures && delay < interval; ++i) delay = std::min(delay * 2, interval);
  return delay;
}

}  // namespace

BackupScheduler::BackupScheduler(BackupSchedulerOptions options) : options_(std::move(options)) {}

BackupInstant BackupScheduler::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

std::optional<BackupInstant> BackupScheduler::retry_after(std::string_view instance_id) const {
  const auto found = failures_.find(instance_id);
  if (found == failures_.end()) return std::nullopt;
  return found->second.retry_at;
}

void BackupScheduler::schedule_pass() {
  if (!options_.instances || !options_.backups || !options_.run) return;
  const auto instances = options_.instances->list_instances();
  forget_missing(instances);
  for (const auto& instance : instances) consider(instance);
}

void BackupScheduler::consider(const core::model::InstanceConfig& instance) {
  const auto interval = backup_interval(instance.backup_frequency);
  if (!interval) {
    failures_.erase(instance.id);
    return;
  }
  // A backup, restore or clone in progress owns the instance; the next pass looks again.
  if (options_.operation && options_.operation(instance.id)) return;
  const BackupInstant at = now();
  // A failed run writes no backup record, so the instance stays due; without this check every pass
  // would run it again.
  if (const auto retry = retry_after(instance.id); retry && at < *retry) return;
  if (!is_due(instance, *interval, at)) return;

  scheduler_log()->info("Running scheduled backup for instance '{}' ({})", instance.name, instance.id);
  auto entry = options_.run(instance.id);
  if (entry) {
    failures_.erase(instance.id);
    return;
  }
  scheduler_log()->error("Scheduled backup failed for instance {}: {}", instance.id, entry.error().message);
  record_failure(instance.id, *interval);
}

bool BackupScheduler::is_due(const core::model::InstanceConfig& instance, std::chrono::seconds interval,
                             BackupInstant at) const {
  const auto backups = options_.backups->list_backups(instance.id);
  // Answered before the time of day and zone are looked at, so a first backup needs neither.
  if (backups.empty()) return true;
  const auto time = parse_backup_time(instance.backup_time);
  if (time.defaulted) scheduler_log()->warn(fmt::runtime(kInvalidBackupTimeWarning), instance.backup_time);
  if (options_.zone == nullptr) return false;
  // The front entry is the newest one, which the due time is anchored on.
  return is_backup_due(at, backups.front().timestamp, time.since_midnight, interval, *options_.zone);
}

void BackupScheduler::record_failure(const std::string& id, std::chrono::seconds interval) {
  // A first failure creates the entry with count 0, raised to 1 below.
  auto& failures = failures_[id];
  ++failures.count;
  // The clock is read again because the run may have taken long; the pause counts from its end.
  failures.retry_at = now() + scheduled_retry_delay(failures.count, interval);
}

void BackupScheduler::forget_missing(const std::vector<core::model::InstanceConfig>& instances) {
  // The views point into `instances`, which outlives this set.
  std::set<std::string_view> ids;
  for (const auto& instance : instances) ids.insert(instance.id);
  std::erase_if(failures_, [&](const auto& item) { return !ids.contains(item.first); });
}

const date::time_zone* host_time_zone() {
  try {
    return date::current_zone();
  } catch (const std::exception& error) {
    scheduler_log()->warn("Could not read the host time zone ({}); backup times are read as UTC", error.what());
  }
  try {
    return date::locate_zone(kFallbackZone);
  } catch (const std::exception& error) {
    scheduler_log()->error("No time zone data ({}); only first backups are scheduled", error.what());
  }
  return nullptr;
}

std::shared_ptr<BackupScheduler> make_backup_scheduler(std::shared_ptr<instance::InstanceManager> registry,
                                                       std::shared_ptr<BackupService> backups) {
  BackupSchedulerOptions options;
  options.instances = registry;
  options.backups = backups;
  // The captured pointer keeps the service alive as long as the scheduler holds this callback.
  options.run = [backups](const std::string& id) { return backups->run_backup(id, kScheduledTrigger); };
  options.operation = [registry](std::string_view id) { return registry->operation(id); };
  options.zone = host_time_zone();
  return std::make_shared<BackupScheduler>(std::move(options));
}

}  // namespace dravik::server::services
