#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/model/instance_error.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/process/process_start.hpp"
#include "server/runtime/shutdown_gate.hpp"

namespace dravik::server::instance {

inline constexpr const char* kManualStopReason = "manual";

struct StartOptions {
  // The caller's own operation mark on the instance: the start goes ahead
  // under it (a backup restarting the server it stopped).
  const OperationMark* under_mark = nullptr;
  // False leaves the active instance as it was.
  bool make_active = true;
};

// Starting and stopping the servers of instances through the registry.
// Every operation blocks (installation and the stop's deadlines included),
// so callers run them off the event loop. Thread-safe.
class InstanceLifecycle {
 public:
  // Also installs the registry's process stopper (used by deletion).
  // `gate`, when given, refuses starts once the shutdown has begun.
  InstanceLifecycle(std::shared_ptr<InstanceManager> registry, process::ProcessServices services,
                    std::shared_ptr<runtime::ShutdownGate> gate = nullptr);

  const std::shared_ptr<InstanceManager>& registry() const { return registry_; }
  const process::ProcessServices& services() const { return services_; }

  // Refuses an unknown id, an unaccepted EULA and a server that runs or
  // starts, and one that holds an operation mark other than the caller's;
  // waits (bounded) for a stop in progress. On success the instance becomes
  // the active one (unless told otherwise) and its lastShutdownReason is
  // cleared. A start that took the starting mark and failed leaves its
  // sentence as the registry's start_failure; one that failed before the
  // game ran also leaves the previous run (if any) registered, not its own.
  std::expected<void, InstanceError> start_instance(const std::string& id, StartOptions options = {});
  // Records the reason ("manual" when none is given; saved in instance.json
  // only when given), drops the join intent, unregisters and stops the
  // server, and keeps a record of the finished run. A start that has not
  // registered its run yet is cancelled. Fails (Io, naming the pid) only
  // when the server is still alive after the forced kill; it then stays
  // registered as running. Refused (Conflict, the busy sentence) while an
  // operation mark other than `under_mark` is held.
  std::expected<void, InstanceError> stop_instance(const std::string& id, const std::optional<std::string>& reason,
                                                   const OperationMark* under_mark = nullptr);
  std::expected<void, InstanceError> stop_instance_without_reason(const std::string& id,
                                                                  const OperationMark* under_mark = nullptr);
  // The orderly shutdown's stop: without reason, and whatever mark is held.
  std::expected<void, InstanceError> stop_instance_for_shutdown(const std::string& id);
  // A stop without reason, the restart delay, then a start; a failed stop
  // ends it.
  std::expected<void, InstanceError> restart_instance(const std::string& id, const OperationMark* under_mark = nullptr);

  // A seam for tests: runs in a start after the starting mark is taken and
  // before the run is registered. Set before any start.
  void set_before_register_hook(std::function<void(const std::string& id)> hook) { before_register_ = std::move(hook); }

 private:
  std::expected<void, InstanceError> launch(const std::string& id, const InstanceConfig& config, bool make_active);
  std::expected<void, InstanceError> stop_unchecked(const std::string& id, const std::optional<std::string>& reason);
  void clear_shutdown_reason(const std::string& id);

  const std::shared_ptr<InstanceManager> registry_;
  const process::ProcessServices services_;
  const std::shared_ptr<runtime::ShutdownGate> gate_;
  std::function<void(const std::string& id)> before_register_;
};

// The boot auto-start of one instance; logs "Auto-start failed for instance
// {}: {}" (target dravik_server) when the start fails.
void autostart_instance_task(std::shared_ptr<InstanceLifecycle> lifecycle, std::string id);

// Stops every instance whose server runs, starts or stops, all at once, and
// returns when each stop has finished (each one bounded). Records no reason.
void stop_all_instances(InstanceLifecycle& lifecycle);

}  // namespace dravik::server::instance
