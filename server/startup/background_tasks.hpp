#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/concurrency/worker_pool.hpp"
#include "server/app_state.hpp"
#include "server/instance/instance_lifecycle.hpp"
#include "server/runtime/periodic_task.hpp"
#include "server/services/backups/backup_scheduler.hpp"
#include "server/services/backups/idle_shutdown_watcher.hpp"
#include "server/startup/serving.hpp"

namespace dravik::server::startup {

// The pauses of the background passes; tests shorten them.
struct BackgroundTaskTimings {
  std::chrono::milliseconds backup_first_delay = services::kBackupSchedulerFirstDelay;
  std::chrono::milliseconds backup_period = services::kBackupSchedulerPeriod;
  std::chrono::milliseconds idle_period = services::kIdleShutdownPeriod;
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

// Both tasks over the application state, held by `serving` (which stops
// them at shutdown). Without a backup service there is no scheduler.
void start_background_tasks(const boost::asio::any_io_executor& executor, const AppState& state, Serving& serving,
                            const BackgroundTaskTimings& timings = {});

}  // namespace dravik::server::startup
