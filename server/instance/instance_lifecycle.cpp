/*
 * Starts, stops and restarts game servers on top of the registry, which holds the phases,
 * operation marks and process managers shared between threads. A start passes its checks, takes
 * the starting mark, and then launch registers the process manager before running it, so that a
 * stop can find it. Stops requested by id all end in stop_registered, including those made through
 * the stopper that the constructor installs in the registry. Because a stop may arrive during a
 * slow start, launch checks at the end that its manager is still the registered one.
 */
#include "server/instance/instance_lifecycle.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>
#include <vector>

#include "core/log/logging.hpp"
#include "server/instance/eula.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/log_target.hpp"
#include "server/process/process_stop.hpp"
#include "server/process/server_entry_refusal.hpp"

namespace dravik::server::instance {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStartupLogTarget = "dravik_server";
// How often a start looks whether a stop in progress has finished.
constexpr std::chrono::milliseconds kStopLook{20};

InstanceError already_running(const std::string& name) {
  return InstanceError::conflict(fmt::format("Instance '{}' is already running", name));
}

// A start refused by an operation mark; a clone keeps its own sentence.
std::optional<InstanceError> start_conflict(InstanceManager& registry, const std::string& id, const std::string& name,
                                            const OperationMark* own) {
  // The clone sentence is used only when there is a conflict; otherwise the empty result is passed
  // through.
  auto busy = registry.operation_conflict(id, own);
  if (busy && registry.operation(id) == OperationKind::clone) {
    return InstanceError::conflict(fmt::format("Instance '{}' is being cloned; start it once the copy has finished.", name));
  }
  return busy;
}

// Why the starting mark could not be taken.
InstanceError refusal(InstanceManager& registry, const std::string& id, const std::string& name,
                      const OperationMark* own) {
  // The phase is read after the mark was refused, so it may have moved on since. When it is
  // stopped and no operation is in the way either, the cause has already passed and the answer
  // falls back to "already running".
  switch (registry.phase(id)) {
    case InstancePhase::stopping:
      return InstanceError::conflict(fmt::format("Instance '{}' is still stopping; try again in a moment.", name));
    case InstancePhase::running:
    case InstancePhase::starting:
      return already_running(name);
    case InstancePhase::stopped:
      break;
  }
  if (auto busy = start_conflict(registry, id, name, own)) return *busy;
  return already_running(name);
}

// Holds the registry's starting mark for the length of one start.
class StartingMark {
 public:
  // Does not take the mark: try_mark_starting must have succeeded first, or the destructor would
  // clear a mark held by another start.
  StartingMark(InstanceManager& registry, std::string id) : registry_(registry), id_(std::move(id)) {}
  ~StartingMark() { registry_.clear_starting(id_); }
  // A copy would clear the mark a second time, possibly while a later start holds it.
  StartingMark(const StartingMark&) = delete;
  StartingMark& operator=(const StartingMark&) = delete;

 private:
  InstanceManager& registry_;
  std::string id_;
};

// Stops the registered server of `id`: records the reason ("manual" when none
// is given; saved in instance.json only when given), drops the join intent,
// unregisters and stops the server, and keeps a record of the finished run.
// A server still alive after the forced kill stays registered as running.
std::expected<void, InstanceError> stop_registered(InstanceManager& registry, const process::ProcessTimings& timings,
                                                   const std::string& id, const std::optional<std::string>& reason) {
  auto log = core::log::logger(kLogTarget);
  // Set before the process is unregistered, so that a start arriving in between sees a stop under
  // way and waits. Each return below must call end_stopping, or the phase would stay at stopping.
  registry.begin_stopping(id, reason.value_or(kManualStopReason));
  registry.clear_join_intent(id);
  if (reason) {
    auto saved = registry.modify_instance(id, [&](InstanceConfig& record) -> std::expected<void, InstanceError> {
      record.last_shutdown_reason = *reason;
      return {};
    });
    // NotFound means the record is gone, so there is nothing to save. Any other failure is only
    // logged, as the server has to stop regardless.
    if (!saved && saved.error().kind != InstanceError::Kind::NotFound) {
      log->warn("Could not persist lastShutdownReason for instance {}: {}", id, fmt_instance_error(saved.error()));
    }
  }
  auto manager = registry.unregister_process(id);
  if (!manager) {
    // No process was registered, so there is no finished run to record, and the stop counts as a
    // success.
    registry.end_stopping(id, std::nullopt);
    return {};
  }
  const auto started_at = manager->started_at().value_or(std::chrono::system_clock::now());
  auto stopped = process::stop_process(*manager, timings);
  // An error alone does not decide: if the process is dead despite it, the stop goes on as a
  // success.
  if (!stopped && manager->is_running()) {
    const std::string message = process::process_error_message(stopped.error());
    log->warn("Instance {}: {}", id, message);
    // Still alive: it stays registered, so it counts as running and no
    // second server is started on the same world and port.
    (void)registry.register_process_if_present(id, manager);
    // Comes after the process is registered again. The other way round, a waiting start could see
    // neither a stop nor a running server.
    registry.end_stopping(id, std::nullopt);
    return std::unexpected(InstanceError::io(message));
  }
  registry.end_stopping(id, LastStop{started_at, process::process_exit_code(*manager), true, false});
  return {};
}

// Starts and the registry's writers of server.properties take the same locks.
process::ProcessServices sharing_locks(process::ProcessServices services, const InstanceManager& registry) {
  // Locks supplied by the caller are kept; only an empty field is filled from the registry.
  if (!services.properties_locks) services.properties_locks = registry.properties_locks();
  return services;
}

}  // namespace

// sharing_locks reads registry_, so registry_ must be declared before services_ in the class:
// members are initialised in declaration order, whatever the order of this list.
InstanceLifecycle::InstanceLifecycle(std::shared_ptr<InstanceManager> registry, process::ProcessServices services,
                                     std::shared_ptr<runtime::ShutdownGate> gate)
    : registry_(std::move(registry)), services_(sharing_locks(std::move(services), *registry_)), gate_(std::move(gate)) {
  // Captures a copy of the timings instead of this, so the registry can call the stopper even
  // after this object is gone. It gives no reason, so none is saved in the record.
  registry_->set_process_stopper([timings = services_.timings](InstanceManager& registry, const std::string& id) {
    return stop_registered(registry, timings, id, std::nullopt);
  });
}

// The checks before the mark only give an early and precise answer. Things can change until
// try_mark_starting succeeds, and that call decides.
std::expected<void, InstanceError> InstanceLifecycle::start_instance(const std::string& id, StartOptions options) {
  auto config = registry_->get_instance(id);
  if (!config) return std::unexpected(config.error());
  // Without a gate the shutdown test is skipped. The gate is looked at again in launch, since it
  // can close while the server starts.
  if (gate_ && gate_->is_closed()) {
    return std::unexpected(InstanceError::conflict("The panel is shutting down; servers cannot be started now."));
  }
  const auto eula = read_eula_accepted(registry_->instances_dir(), id);
  if (!eula) {
    // Only read errors that have a sentence of their own are answered here; the others fall
    // through and count as not accepted.
    if (auto refused = process::refused_entry_sentence(kEulaFileName, eula.error().code)) {
      return std::unexpected(InstanceError::conflict(std::move(*refused)));
    }
  }
  if (!eula || !*eula) {
    return std::unexpected(InstanceError::conflict(fmt::format(
        "The Minecraft EULA has not been accepted for instance '{}'. Accept it in the admin UI (Settings tab) first.",
        config->name)));
  }
  if (auto busy = start_conflict(*registry_, id, config->name, options.under_mark)) return std::unexpected(*busy);
  // A start never overlaps a stop of the same server: it waits for it.
  const auto deadline = Clock::now() + services_.timings.start_waits_for_stop;
  while (registry_->phase(id) == InstancePhase::stopping && Clock::now() < deadline) std::this_thread::sleep_for(kStopLook);
  // The wait above is bounded, so a stop may still be under way here; refusal then names the phase
  // it finds.
  if (!registry_->try_mark_starting(id, options.under_mark)) {
    return std::unexpected(refusal(*registry_, id, config->name, options.under_mark));
  }
  // Declared right after the mark is taken, so every way out from here clears it, after a failure
  // has been recorded.
  StartingMark mark(*registry_, id);
  auto launched = launch(id, *config, options.make_active);
  // Recorded while the mark is held, so a view without the mark shows it.
  if (!launched) registry_->record_start_failure(id, launched.error().message);
  return launched;
}

// Expects the starting mark to be held by the caller. The console comes first, so its failure
// leaves nothing registered.
std::expected<void, InstanceError> InstanceLifecycle::launch(const std::string& id, const InstanceConfig& config,
                                                             bool make_active) {
  auto log = core::log::logger(kLogTarget);
  auto console = registry_->get_or_create_console(id);
  if (!console) return std::unexpected(console.error());
  auto manager = process::process_manager_for_instance(config, registry_->instances_dir() / id / kServerFolder,
                                                       registry_->installers_cache_dir(), *console,
                                                       registry_->execution_driver());
  if (before_register_) before_register_(id);
  // Read before the registration puts the new manager in its place, so that a start that never ran
  // can hand the earlier one back.
  auto previous = registry_->get_process(id);
  switch (registry_->register_process_if_present(id, manager)) {
    case ProcessRegistration::gone:
      return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
    case ProcessRegistration::cancelled:
      return std::unexpected(InstanceError::conflict(std::string(process::kStartCancelled)));
    case ProcessRegistration::registered:
      break;
  }
  // Downloads and installation can happen inside this call. The manager is registered by now, so a
  // stop during that time reaches it.
  if (auto started = process::start_process(*manager, services_); !started) {
    // Refused, or failed before the game ran (download, installation): there
    // was no run, so none is shown, and no crash is read from it.
    if (!manager->started_at()) registry_->withdraw_unlaunched_process(id, manager, std::move(previous));
    // A manager with a start time stays registered even though the start failed, because there was
    // a run to show.
    return std::unexpected(InstanceError::conflict(process::process_error_message(started.error())));
  }
  // Deleted, stopped, or caught by the shutdown meanwhile: this server must not stay.
  if (registry_->get_process(id) != manager || (gate_ && gate_->is_closed())) {
    (void)process::stop_process(*manager, services_.timings);
    // Comparing with this very manager covers both an empty entry and one replaced by another
    // start. The result of the extra stop is dropped, as the start fails either way.
    return std::unexpected(
        InstanceError::conflict(fmt::format("Instance '{}' was stopped or deleted while it was starting.", config.name)));
  }
  if (make_active && registry_->active_instance_id() != id) {
    registry_->make_active(id);
    log->info("Instance '{}' is now the active instance (started)", config.name);
  }
  // Reached only after a successful start, so a failed one keeps the last shutdown reason in the
  // record.
  clear_shutdown_reason(id);
  log->info("Instance '{}' started on internal port {}", config.name, config.internal_mc_port);
  return {};
}

void InstanceLifecycle::clear_shutdown_reason(const std::string& id) {
  auto current = registry_->get_instance(id);
  // Skips the write when no reason is stored.
  if (!current || !current->last_shutdown_reason) return;
  auto saved = registry_->modify_instance(id, [](InstanceConfig& record) -> std::expected<void, InstanceError> {
    record.last_shutdown_reason.reset();
    return {};
  });
  // An instance deleted meanwhile has no reason left to clear. Other failures are logged and do
  // not turn the successful start into an error.
  if (!saved && saved.error().kind != InstanceError::Kind::NotFound) {
    core::log::logger(kLogTarget)
        ->warn("Could not clear lastShutdownReason for instance {}: {}", id, fmt_instance_error(saved.error()));
  }
}

std::expected<void, InstanceError> InstanceLifecycle::stop_instance(const std::string& id,
                                                                   const std::optional<std::string>& reason,
                                                                   const OperationMark* under_mark) {
  // A caller that holds the operation mark itself passes it in under_mark, so that its own
  // operation does not refuse the stop.
  if (auto busy = registry_->operation_conflict(id, under_mark)) return std::unexpected(*busy);
  return stop_unchecked(id, reason);
}

// Skips the operation check, so an instance that is being cloned, for example, is still stopped at
// shutdown.
std::expected<void, InstanceError> InstanceLifecycle::stop_instance_for_shutdown(const std::string& id) {
  return stop_unchecked(id, std::nullopt);
}

std::expected<void, InstanceError> InstanceLifecycle::stop_unchecked(const std::string& id,
                                                                    const std::optional<std::string>& reason) {
  return stop_registered(*registry_, services_.timings, id, reason);
}

std::expected<void, InstanceError> InstanceLifecycle::stop_instance_without_reason(const std::string& id,
                                                                                 const OperationMark* under_mark) {
  return stop_instance(id, std::nullopt, under_mark);
}

// The same mark covers both halves. An instance without a process passes the stop and is simply
// started. The start repeats all its checks, so a refusal there leaves the server stopped. Blocks
// the calling thread for the delay.
std::expected<void, InstanceError> InstanceLifecycle::restart_instance(const std::string& id,
                                                                      const OperationMark* under_mark) {
  if (auto stopped = stop_instance_without_reason(id, under_mark); !stopped) return stopped;
  std::this_thread::sleep_for(services_.timings.restart_delay);
  return start_instance(id, StartOptions{.under_mark = under_mark});
}

// Takes both arguments by value, so the lifecycle and the id live as long as the task. Nothing is
// returned, so the log is where a failure shows.
void autostart_instance_task(std::shared_ptr<InstanceLifecycle> lifecycle, std::string id) {
  if (auto started = lifecycle->start_instance(id); !started) {
    core::log::logger(kStartupLogTarget)
        ->error("Auto-start failed for instance {}: {}", id, fmt_instance_error(started.error()));
  }
}

// Stops run side by side, so the total is about the slowest one: stops of 30, 10 and 5 seconds
// take about 30, not 45.
void stop_all_instances(InstanceLifecycle& lifecycle) {
  auto& registry = *lifecycle.registry();
  std::vector<std::thread> stops;
  for (const auto& config : registry.list_instances()) {
    // Skipped only when both tests agree. An instance that is starting may have no process
    // registered yet, and still has to be stopped.
    if (registry.phase(config.id) == InstancePhase::stopped && !registry.get_process(config.id)) continue;
    try {
      // The id is copied because config changes with each turn of the loop, while lifecycle is
      // shared by reference until the joins below.
      stops.emplace_back([&lifecycle, id = config.id] { (void)lifecycle.stop_instance_for_shutdown(id); });
    } catch (const std::system_error&) {
      // No thread to spare: this one is stopped here, in turn.
      (void)lifecycle.stop_instance_for_shutdown(config.id);
    }
  }
  // Every thread must be joined before the vector goes, since destroying a joinable std::thread
  // terminates the program.
  for (auto& stop : stops) stop.join();
}

}  // namespace dravik::server::instance
