/*
 * Starts the server's periodic upkeep: scheduled backups, idle shutdown, import staging cleanup
 * and the warm session reaper. The first three wrap a blocking service call in a closure, and a
 * PeriodicTask on the executor awaits it through pass_on_workers, which moves the work to the
 * worker pool. The closures own their service but refer to the pool weakly. start_background_tasks
 * decides from the application state which tasks exist and stores their handles in the Serving
 * object.
 */
#include "server/startup/background_tasks.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/log/logging.hpp"
#include "server/services/preview_session/warm_reaper.hpp"
#include "server/web/routing/blocking_call.hpp"

namespace dravik::server::startup {

namespace asio = boost::asio;

namespace {

// Runs a blocking pass on the pool and resumes the task when it has ended;
// a refused or failed pass is logged (the loop goes on at its next tick).
asio::awaitable<void> pass_on_workers(const std::weak_ptr<core::concurrency::WorkerPool>& workers,
                                      const std::function<void()>& pass, std::string_view what) {
  // Once the pool is gone the tick ends quietly, without a warning. While a pass runs, this local
  // keeps the pool alive across the await.
  auto pool = workers.lock();
  if (!pool) co_return;
  // The pool's helper hands back a value.
  auto work = [&pass] {
    pass();
    return true;
  };
  // The work refers to locals and parameters of this coroutine, so it has to be awaited here
  // rather than left to run on its own.
  auto outcome = co_await web::routing::run_blocking(*pool, work);
  if (!outcome) {
    core::log::logger("dravik_server")->warn("{} pass did not run: {}", what, web::routing::describe(outcome.error()));
  }
}

}  // namespace

// The scheduler is captured as a shared_ptr, so the task keeps it alive; the weak pool pointer
// means the task does not prolong the pool's life between passes.
std::shared_ptr<runtime::PeriodicTask> spawn_backup_scheduler(const asio::any_io_executor& executor,
                                                              std::shared_ptr<services::BackupScheduler> scheduler,
                                                              std::weak_ptr<core::concurrency::WorkerPool> workers,
                                                              const BackgroundTaskTimings& timings) {
  // duration_cast drops fractions, so a period shortened to 90 seconds is logged as 1 min. The
  // task itself runs on the full millisecond value.
  core::log::logger(services::kBackupsLogTarget)
      ->info("Backup scheduler started: checks every {} min against per-instance schedules",
             std::chrono::duration_cast<std::chrono::minutes>(timings.backup_period).count());
  // The closure lives in the task as long as its loop does, so the pass may
  // refer to its captures while it runs.
  std::function<void()> pass = [scheduler] { scheduler->schedule_pass(); };
  return runtime::PeriodicTask::spawn(executor, timings.backup_first_delay, timings.backup_period,
                                      [pass, workers]() -> asio::awaitable<void> {
                                        co_await pass_on_workers(workers, pass, "Backup scheduler");
                                      });
}

std::shared_ptr<runtime::PeriodicTask> spawn_idle_shutdown_service(
    const asio::any_io_executor& executor, std::shared_ptr<instance::InstanceLifecycle> lifecycle,
    std::weak_ptr<core::concurrency::WorkerPool> workers, const BackgroundTaskTimings& timings) {
  core::log::logger(services::kIdleShutdownLogTarget)
      ->info("Idle shutdown service started: checks every {}s",
             std::chrono::duration_cast<std::chrono::seconds>(timings.idle_period).count());
  std::function<void()> pass = [lifecycle] { services::idle_shutdown_pass(*lifecycle); };
  // The period doubles as the first delay, so no idle check runs right at start-up.
  return runtime::PeriodicTask::spawn(executor, timings.idle_period, timings.idle_period,
                                      [pass, workers]() -> asio::awaitable<void> {
                                        co_await pass_on_workers(workers, pass, "Idle shutdown");
                                      });
}

std::shared_ptr<runtime::PeriodicTask> spawn_import_staging_cleanup(
    const asio::any_io_executor& executor, std::shared_ptr<services::ImportService> imports,
    std::weak_ptr<core::concurrency::WorkerPool> workers, const BackgroundTaskTimings& timings) {
  // The hours logged are the age limit of a folder, not the pause between passes, which comes from
  // import_expiry_period.
  core::log::logger(services::kImportLogTarget)
      ->info("Import staging cleanup started: removes import folders older than {} hours",
             std::chrono::duration_cast<std::chrono::hours>(services::kImportFolderLifetime).count());
  // The service logs each folder it removes.
  std::function<void()> pass = [imports, clock = timings.import_clock] { (void)imports->expire_stale(clock()); };
  // A zero first delay makes the first pass due at once, so folders that expired while the server
  // was down need not wait a whole period, one hour by default.
  return runtime::PeriodicTask::spawn(executor, std::chrono::milliseconds(0), timings.import_expiry_period,
                                      [pass, workers]() -> asio::awaitable<void> {
                                        co_await pass_on_workers(workers, pass, "Import staging cleanup");
                                      });
}

void start_background_tasks(const asio::any_io_executor& executor, const AppState& state, Serving& serving,
                            const BackgroundTaskTimings& timings) {
  // Without a backup service the handle in serving is left untouched, so code that uses it has to
  // allow for an empty one.
  if (state.backups) {
    serving.backup_scheduler = spawn_backup_scheduler(
        executor, services::make_backup_scheduler(state.instances, state.backups), state.workers, timings);
  }
  // Started without a check, and the pass dereferences the lifecycle, so state.lifecycle must be
  // set before this call.
  serving.idle_shutdown = spawn_idle_shutdown_service(executor, state.lifecycle, state.workers, timings);
  if (state.imports) {
    serving.import_staging_cleanup = spawn_import_staging_cleanup(executor, state.imports, state.workers, timings);
  }
  // The cast gives null both when there are no preview sessions and when they are of another
  // implementation; in either case no reaper is started.
  if (auto warm = std::dynamic_pointer_cast<services::preview_session::WarmSessionManager>(state.preview_sessions)) {
    // The reaper is not given the timings, so shortening them has no effect on it.
    serving.warm_reaper = services::preview_session::spawn_warm_reaper(executor, warm, state.workers);
  }
}

}  // namespace dravik::server::startup
