#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/concurrency/worker_pool.hpp"
#include "server/app_state.hpp"
#include "server/instance/instance_lifecycle.hpp"
#include "server/runtime/periodic_task.hpp"
#include "server/services/backups/backup_scheduler.hpp"
#include "server/services/backups/idle_shutdown_watcher.hpp"
#include "server/services/import/import_service.hpp"
#include "server/startup/serving.hpp"

namespace dravik::server::startup {

// Abandoned import folders are looked for this often (and once at start-up).
inline constexpr std::chrono::milliseconds kImportExpiryPeriod = std::chrono::hours(1);

// The pauses of the background passes; tests shorten them.
struct BackgroundTaskTimings {
  std::chrono::milliseconds backup_first_delay = services::kBackupSchedulerFirstDelay;
  std::chrono::milliseconds backup_period = services::kBackupSchedulerPeriod;
  std::chrono::milliseconds idle_period = services::kIdleShutdownPeriod;
  std::chrono::milliseconds import_expiry_period = kImportExpiryPeriod;
  // The time the import expiry measures folder ages against.
  std::function<std::chrono::system_clock::time_point()> import_clock = [] { return std::chrono::system_clock::now(); };
};

// Logs its start line, then runs the scheduler's passes on the worker pool:
// the first after `backup_first_delay`, each next one `backup_period` after
// the previous pass has ended.
std::shared_ptr<runtime::PeriodicTask> spawn_backup_scheduler(const boost::asio::any_io_executor& executor,
                                                              std::shared_ptr<services::BackupScheduler> scheduler,
                                                              std::weak_ptr<core::concurrency::WorkerPool> workers,
                                                              const BackgroundTaskTimings& timings = {});

// Logs its start line, then runs the idle-shutdown passes on the worker
// pool, each `idle_period` after the previous one has ended.
std::shared_ptr<runtime::PeriodicTask> spawn_idle_shutdown_service(
    const boost::asio::any_io_executor& executor, std::shared_ptr<instance::InstanceLifecycle> lifecycle,
    std::weak_ptr<core::concurrency::WorkerPool> workers, const BackgroundTaskTimings& timings = {});

// Logs its start line, then removes expired import folders on the worker
// pool: a pass at once, then `import_expiry_period` after each pass.
std::shared_ptr<runtime::PeriodicTask> spawn_import_staging_cleanup(
    const boost::asio::any_io_executor& executor, std::shared_ptr<services::ImportService> imports,
    std::weak_ptr<core::concurrency::WorkerPool> workers, const BackgroundTaskTimings& timings = {});

// The tasks over the application state, held by `serving` (which stops them
// at shutdown). Without a backup service there is no scheduler, without an
// import service no staging clean-up.
void start_background_tasks(const boost::asio::any_io_executor& executor, const AppState& state, Serving& serving,
                            const BackgroundTaskTimings& timings = {});

}  // namespace dravik::server::startup
