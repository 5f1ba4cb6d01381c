#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_lookup.hpp"
#include "server/instance/operation_kind.hpp"
#include "server/services/backups/backup_entry.hpp"
#include "server/services/backups/backup_error.hpp"
#include "server/services/backups/backup_schedule.hpp"

namespace dravik::server::instance {
class InstanceManager;
}

namespace dravik::server::services {

class BackupService;

// The first pass comes a minute after start-up; each later one ten minutes
// after the previous pass (and the backups it ran) has ended.
inline constexpr std::chrono::seconds kBackupSchedulerFirstDelay{60};
inline constexpr std::chrono::seconds kBackupSchedulerPeriod{600};
// The pause after the first failed scheduled backup of an instance.
inline constexpr std::chrono::seconds kScheduledBackupFirstRetry = kBackupSchedulerPeriod;

// One scheduled run of an instance's backup; blocking.
using ScheduledBackupRun = std::function<std::expected<BackupEntry, BackupError>(const std::string& instance_id)>;
// The operation holding an instance, if any.
using OperationLookup = std::function<std::optional<instance::OperationKind>(std::string_view instance_id)>;
using BackupWallClock = std::function<BackupInstant()>;

struct BackupSchedulerOptions {
  std::shared_ptr<const instance::InstanceLookup> instances;
  // Lists each instance's backups (newest first); runs are made through `run`.
  std::shared_ptr<const BackupService> backups;
  ScheduledBackupRun run;
  // Empty: no instance is ever held.
  OperationLookup operation;
  // Empty: the system clock.
  BackupWallClock clock;
  // The zone whose wall clock the backup times are read on; none: only an
  // instance without any backup is ever due.
  const date::time_zone* zone = nullptr;
};

// Runs each instance's backup when its schedule says so, anchored on its
// newest backup whatever made it. The schedules live in the instance records
// and backups folders; the scheduler itself only remembers failures.
//
// A failed scheduled run backs its instance off: after the n-th failure in a
// row the instance is not tried again until FirstRetry * 2^(n-1) has passed
// since that failure, but never longer than one interval of its frequency.
// A successful run, a schedule switched off or a deleted instance forgets
// the failures. Held in memory only: a restart tries again at once.
class BackupScheduler {
 public:
  explicit BackupScheduler(BackupSchedulerOptions options);

  // One look at every instance, in registry order: the due backups run one
  // after another. Blocking. Passes never overlap (one periodic task runs
  // them), so the failure record takes no lock.
  void schedule_pass();

  // When the instance may be tried again after its failures; none when it
  // has none.
  std::optional<BackupInstant> retry_after(std::string_view instance_id) const;

 private:
  struct Failures {
    unsigned count = 0;
    BackupInstant retry_at;
  };

  void consider(const core::model::InstanceConfig& instance);
  bool is_due(const core::model::InstanceConfig& instance, std::chrono::seconds interval, BackupInstant now) const;
  void record_failure(const std::string& id, std::chrono::seconds interval);
  void forget_missing(const std::vector<core::model::InstanceConfig>& instances);
  BackupInstant now() const;

  BackupSchedulerOptions options_;
  std::map<std::string, Failures, std::less<>> failures_;
};

// The zone of the host (its /etc/localtime); UTC when that cannot be read
// (logged), none when the time-zone data is missing altogether.
const date::time_zone* host_time_zone();

// The scheduler of the running panel: the registry's instances and marks,
// the service's backups and scheduled runs, the system clock and the host's
// zone.
std::shared_ptr<BackupScheduler> make_backup_scheduler(std::shared_ptr<instance::InstanceManager> registry,
                                                       std::shared_ptr<BackupService> backups);

}  // namespace dravik::server::services
