#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/worker_pool.hpp"
#include "core/model/instance_config.hpp"
#include "core/model/instance_error.hpp"
#include "server/config/config_store.hpp"
#include "server/config/server_signing_key.hpp"
#include "server/instance/host_memory.hpp"
#include "server/instance/instance_lookup.hpp"
#include "server/instance/operation_kind.hpp"
#include "server/instance/instance_ports.hpp"
#include "server/instance/instance_scan.hpp"
#include "server/instance/port_binder.hpp"
#include "server/instance/run_info.hpp"
#include "server/instance/waking_set.hpp"
#include "server/process/execution_driver.hpp"
#include "server/process/process_manager.hpp"
#include "server/process/properties_locks.hpp"
#include "server/process/server_console.hpp"

namespace dravik::server::instance {

using core::model::InstanceConfig;
using core::model::InstanceError;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kJoinIntentLifetime{300};
inline constexpr std::uint64_t kMaxIdleShutdownMinutes = 60;
// How long a change waits for another change of the same instance (or of
// any external port) before giving up.
inline constexpr std::chrono::seconds kChangeWaitLimit{30};

// The snapshot of an instance's last finished stop, read by crash analysis.
struct LastStop {
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::int32_t exit_code = -1;
  bool stop_requested = true;
  bool running = false;
};

// What the server of an instance is doing, as far as the registry knows.
enum class InstancePhase { stopped, starting, running, stopping };

struct InstanceManagerOptions {
  // The data directory and the panel's own ports (webPort, mcPort, publicPort).
  std::shared_ptr<config::ConfigStore> config;
  std::shared_ptr<process::ServerConsole> legacy_console;
  // Runs the tree copy of clones. The registry keeps only a weak handle: the
  // owner (start-up) keeps the pool alive, so a pool thread never ends up
  // destroying its own pool.
  std::shared_ptr<core::concurrency::WorkerPool> workers;
  // The server.properties locks shared with the process starts (empty: its own).
  std::shared_ptr<process::PropertiesLocks> properties_locks;
  HostMemoryProvider host_memory;  // empty: /proc/meminfo
  MonotonicClock clock;            // empty: steady_clock
};

class InstanceManager;

// Seams set by later steps; empty means "not wired yet".
// The rename of an instance also renames its client sync manifest.
using RenameHook = std::function<void(const std::string& id, const std::string& new_name)>;
// A deleted instance's caches (its manifest store) are dropped.
using RemovalHook = std::function<void(const std::string& id)>;
// Whether another program on this host holds a port that a game server
// would listen on (the loopback probe, installed once the panel serves).
using InternalPortProbe = std::function<bool(std::int32_t port)>;
// Stops the server of a registered instance as the stop endpoint does
// (without a reason), for its delete; blocking, with its own deadlines. An
// error when the server is still alive after the forced kill: it then stays
// registered as running.
using ProcessStopper = std::function<std::expected<void, InstanceError>(InstanceManager& registry, const std::string& id)>;

// What registering a starting run's manager came to.
enum class ProcessRegistration { registered, gone, cancelled };

// Ports held for work in progress; counted by the allocators and the port
// rules until committed with a record or dropped (on destruction).
class PortReservation {
 public:
  PortReservation() = default;
  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&& other) noexcept;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  ~PortReservation();

  std::optional<std::int32_t> internal_port() const { return internal_; }
  std::optional<std::int32_t> external_port() const { return external_; }
  void release();

 private:
  friend class InstanceManager;
  PortReservation(InstanceManager* owner, std::optional<std::int32_t> internal, std::optional<std::int32_t> external)
      : owner_(owner), internal_(internal), external_(external) {}

  InstanceManager* owner_ = nullptr;
  std::optional<std::int32_t> internal_;
  std::optional<std::int32_t> external_;
};

// Conflict "Instance '{name}' is busy: {operation} in progress", the answer
// of start, stop, restart, wake, delete and clone while a mark is held.
InstanceError operation_busy(const std::string& name, OperationKind kind);

// Held while an operation runs on an instance; released on destruction.
class OperationMark {
 public:
  OperationMark() = default;
  OperationMark(OperationMark&& other) noexcept;
  OperationMark& operator=(OperationMark&& other) noexcept;
  OperationMark(const OperationMark&) = delete;
  OperationMark& operator=(const OperationMark&) = delete;
  ~OperationMark();

  bool held() const { return owner_ != nullptr; }
  const std::string& instance_id() const { return id_; }
  OperationKind kind() const { return kind_; }
  void release();

 private:
  friend class InstanceManager;
  OperationMark(std::shared_ptr<InstanceManager> owner, std::string id, OperationKind kind)
      : owner_(std::move(owner)), id_(std::move(id)), kind_(kind) {}

  std::shared_ptr<InstanceManager> owner_;
  std::string id_;
  OperationKind kind_ = OperationKind::clone;
};

// Serialises changes of one instance: setters, the EULA write, reload and
// delete. Taken before any other registry lock.
class InstanceGuard {
 public:
  InstanceGuard(std::shared_ptr<std::timed_mutex> mutex, std::unique_lock<std::timed_mutex> lock)
      : mutex_(std::move(mutex)), lock_(std::move(lock)) {}

 private:
  std::shared_ptr<std::timed_mutex> mutex_;
  std::unique_lock<std::timed_mutex> lock_;
};

struct ActiveChange {
  std::optional<std::string> new_active_id;
};

// What delete_instance takes out of the registry in one step: the record,
// and its ports, held until the port is closed.
struct RemovedInstance {
  InstanceConfig config;
  PortReservation ports;
};

// The one in-memory registry of instances. Shared for the life of the
// process; every member is thread-safe.
//
// Lock order: an instance guard, then the port-change mutex, then the
// registry lock, then a process-state or tracker lock. The port-binder mutex
// is taken under an instance guard at most, never together with the registry
// lock. No registry lock is held across file work, a wait or a call into a
// PortBinder or hook.
class InstanceManager final : public InstanceLookup, public std::enable_shared_from_this<InstanceManager> {
 public:
  // Use new_instance_manager.
  InstanceManager(InstanceManagerOptions options, std::filesystem::path instances_dir,
                  std::filesystem::path installers_cache_dir, InstanceMap configs);
  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;

  const std::filesystem::path& instances_dir() const override { return instances_dir_; }
  const std::filesystem::path& installers_cache_dir() const { return installers_cache_dir_; }
  const std::shared_ptr<process::ServerConsole>& legacy_console() const { return options_.legacy_console; }
  // None once the pool's owner has dropped it.
  std::shared_ptr<core::concurrency::WorkerPool> workers() const { return workers_.lock(); }
  const std::shared_ptr<config::ConfigStore>& config_store() const { return options_.config; }
  // Taken around every read-modify-write of a server folder's server.properties.
  const std::shared_ptr<process::PropertiesLocks>& properties_locks() const { return options_.properties_locks; }
  WakingSet& waking() { return waking_; }
  std::chrono::steady_clock::time_point now() const;
  std::uint64_t host_total_memory() const;
  PanelPorts panel_ports() const;

  // Attached by start-up after construction; read by any thread.
  void attach_signing_key(std::shared_ptr<const config::ServerSigningKey> key);
  std::shared_ptr<const config::ServerSigningKey> signing_key() const;
  void attach_execution_driver(std::shared_ptr<process::ExecutionDriver> driver);
  std::shared_ptr<process::ExecutionDriver> execution_driver() const;
  // Installed by start-up once the multiplexer runs (replacing any earlier).
  void set_port_binder(std::shared_ptr<PortBinder> binder);
  void set_rename_hook(RenameHook hook);
  RenameHook rename_hook() const;
  void set_removal_hook(RemovalHook hook);
  RemovalHook removal_hook() const;
  void set_process_stopper(ProcessStopper stopper);
  ProcessStopper process_stopper() const;
  void set_internal_port_probe(InternalPortProbe probe);

  // The port binder's operations; nothing when none is installed.
  void notify_port_hook(const InstanceConfig& config);
  void notify_port_rebind(const InstanceConfig& config);
  void notify_port_unbind(const std::string& id);

  // Active instance: the smallest id in byte order at start-up, the first
  // created instance, the last started one.
  std::optional<std::string> active_instance_id() const;
  std::optional<InstanceConfig> active_instance() const override;
  void make_active(const std::string& id);

  // Queries. Copies, each under one short hold of the registry lock.
  std::expected<InstanceConfig, InstanceError> get_instance(std::string_view id) const override;
  std::vector<InstanceConfig> list_instances() const override;  // in id order
  std::optional<InstanceConfig> find_instance_by_internal_port(std::int32_t port) const override;
  std::optional<InstanceConfig> find_instance_by_external_port(std::int32_t port) const override;
  std::weak_ptr<const InstanceLookup> weak_lookup() const override { return weak_from_this(); }
  bool is_instance_running(std::string_view id) const;
  InstancePhase phase(std::string_view id) const;
  std::shared_ptr<process::ProcessManager> get_process(std::string_view id) const;
  std::expected<std::shared_ptr<process::ServerConsole>, InstanceError> get_or_create_console(std::string_view id);
  // The console made by an earlier start or subscription; null when none.
  std::shared_ptr<process::ServerConsole> find_console(std::string_view id) const;
  bool is_instance_ready(std::string_view id) const;
  std::vector<std::string> online_players(std::string_view id) const;
  std::optional<std::chrono::steady_clock::time_point> last_activity(std::string_view id) const;
  void touch_activity(std::string_view id);
  void register_join_intent(std::string_view id);
  bool has_pending_join_intent(std::string_view id) const;
  void clear_join_intent(std::string_view id);
  std::optional<std::string> status_detail(std::string_view id) const;
  std::optional<std::uint64_t> idle_remaining_seconds(std::string_view id) const;
  std::optional<LastStop> last_stop(std::string_view id) const;
  // The instance's last run: from its process manager while it has one,
  // else from the record its last stop left; none when neither exists.
  std::optional<RunInfo> run_info(std::string_view id) const;
  // The port binder's reason why the instance's game port is not listened on.
  std::optional<std::string> port_error(std::string_view id) const;
  // The sentence of the instance's last start that failed, kept until another
  // start takes the starting mark: a start nobody waits for (the world map's
  // boot) is followed through the instance's view.
  std::optional<std::string> start_failure(std::string_view id) const;
  void record_start_failure(std::string_view id, std::string sentence);
  void clear_start_failure(std::string_view id);
  // A start whose server never ran takes its manager out again and puts back
  // the run before it (or nothing), so no run is read from a server that was
  // never launched. Nothing changes once another manager was registered.
  void withdraw_unlaunched_process(std::string_view id, const std::shared_ptr<process::ProcessManager>& unlaunched,
                                   std::shared_ptr<process::ProcessManager> previous);
  // The port binder's can_listen; true when none is installed.
  bool can_listen_externally(std::int32_t port) const;
  // The internal-port probe's answer; false when none is installed.
  bool internal_port_held(std::int32_t port) const;

  // Seams for starting and stopping (a later step drives them).
  // Refused (false) while the instance starts, stops, runs, or holds an
  // operation mark other than `own`.
  bool try_mark_starting(std::string_view id, const OperationMark* own = nullptr);
  // Drops the starting mark and any cancellation recorded for it.
  void clear_starting(std::string_view id);
  // Registers a run's manager, its console and the console's tracker.
  void register_process(std::string_view id, std::shared_ptr<process::ProcessManager> manager);
  // The same, only while the record exists (gone once it was deleted) and
  // no stop cancelled the start (cancelled), so a start racing a delete or
  // a stop leaves nothing registered.
  ProcessRegistration register_process_if_present(std::string_view id,
                                                  std::shared_ptr<process::ProcessManager> manager);
  // Takes the manager and the tracker out (the console stays). With none
  // registered yet while a start holds the starting mark, that start is
  // cancelled: its registration then gives way.
  std::shared_ptr<process::ProcessManager> unregister_process(std::string_view id);
  void begin_stopping(std::string_view id, std::string reason);
  void end_stopping(std::string_view id, std::optional<LastStop> last_stop);

  // The setter pattern under the instance guard: copy the record, apply
  // `change`, save instance.json, then put the copy back only if the record
  // still exists. Returns the saved record.
  std::expected<InstanceConfig, InstanceError> modify_instance(
      std::string_view id, const std::function<std::expected<void, InstanceError>(InstanceConfig&)>& change);

  // Building blocks of the creation, clone, settings and deletion units.
  // NotFound "Instance not found: {id}" for an id with no record, also once
  // the guard waited for took it out; the busy Conflict while the instance is
  // being deleted (but under `own`, the delete's own mark).
  std::expected<InstanceGuard, InstanceError> lock_instance(std::string_view id, const OperationMark* own = nullptr);
  // The port binder's bind for a newly inserted record, under its guard, so
  // a delete that got there first is never followed by a bind.
  void bind_new_instance(const InstanceConfig& config);
  std::expected<std::unique_lock<std::timed_mutex>, InstanceError> lock_port_changes();
  // Allocates an internal and an external port and holds both. Ports another
  // program holds are passed over: an internal one the internal-port probe
  // finds held, an external one the port binder cannot listen on (the
  // public port excepted).
  std::expected<PortReservation, InstanceError> reserve_new_instance_ports();
  // Checks `port` for instance `id` by the external-port rules and holds it
  // (nothing is held for the instance's current port or the public port).
  std::expected<PortReservation, InstanceError> reserve_external_port(std::string_view id, std::int32_t port);
  std::expected<void, InstanceError> check_external_port(std::string_view id, std::int32_t port) const;
  bool is_registered(std::string_view id) const;
  // Inserts a new record and drops its reservation in one step; the first
  // instance of an empty registry becomes active when `may_become_active`.
  // Returns whether it became active. Conflict when the id is taken.
  std::expected<bool, InstanceError> insert_new_instance(const InstanceConfig& config, PortReservation ports,
                                                         bool may_become_active);
  // Replaces an existing record (dropping `ports`); false when it is gone.
  bool replace_if_present(const InstanceConfig& config, PortReservation ports = {});
  void upsert(const InstanceConfig& config);
  // Marks the instance for an operation. NotFound for an unknown id;
  // Conflict (the busy sentence) when an exclusive mark is held, or when an
  // exclusive one is asked for while clones hold it. A clone is also
  // refused while the server starts, runs or stops.
  std::expected<OperationMark, InstanceError> mark_operation(std::string_view id, OperationKind kind);
  // The kind of the mark held on the instance, if any.
  std::optional<OperationKind> operation(std::string_view id) const;
  // The busy Conflict when a mark other than `own` is held on the instance.
  std::optional<InstanceError> operation_conflict(std::string_view id, const OperationMark* own = nullptr) const;
  // The busy Conflict while a restore or a delete holds the instance:
  // changes to its files (file manager, offline player edits) would land in
  // the folder being replaced or removed.
  std::optional<InstanceError> files_conflict(std::string_view id) const;
  // Takes the instance out (record, console, tracker, join intent, start
  // failure, the manager of a server that no longer runs) and keeps its
  // ports reserved. NotFound "Instance not found". Called by the delete
  // under the instance's guard and its deletion mark, once its server has
  // stopped.
  std::expected<RemovedInstance, InstanceError> remove_instance(std::string_view id);
  // After a removal: when `removed_id` was active, the smallest remaining id
  // (or none) becomes active, and the change is returned.
  std::optional<ActiveChange> repick_active_after_removal(std::string_view removed_id);

 private:
  friend class PortReservation;
  friend class OperationMark;

  struct OperationHolders {
    OperationKind kind;
    std::size_t count = 0;  // above one only for shared kinds
  };

  struct RegistryState {
    std::optional<std::string> active_id;
    InstanceMap configs;
    std::map<std::string, std::shared_ptr<process::ProcessManager>, std::less<>> processes;
    std::map<std::string, std::shared_ptr<process::PlayerTracker>, std::less<>> player_trackers;
    std::map<std::string, std::shared_ptr<process::ServerConsole>, std::less<>> consoles;
    std::map<std::string, LastStop, std::less<>> last_stops;
    std::map<std::string, std::string, std::less<>> start_failures;
    std::map<std::string, std::string, std::less<>> stopping_reasons;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> join_intents;
    std::set<std::string, std::less<>> starting;
    std::set<std::string, std::less<>> cancelled_starts;  // a stop came before the run was registered
    std::map<std::string, OperationHolders, std::less<>> operations;
    std::multiset<std::int32_t> reserved_internal;
    std::multiset<std::int32_t> reserved_external;
    std::map<std::string, std::shared_ptr<std::timed_mutex>, std::less<>> guards;
  };

  // Callers hold registry_mutex_.
  PortUsage port_usage_locked() const;
  bool is_running_locked(std::string_view id) const;
  void register_process_locked(std::string_view id, std::shared_ptr<process::ProcessManager> manager);
  InstancePhase phase_locked(std::string_view id) const;
  std::shared_ptr<process::PlayerTracker> tracker(std::string_view id) const;
  void release_ports(std::optional<std::int32_t> internal, std::optional<std::int32_t> external);
  void release_operation(const std::string& id);
  std::optional<InstanceError> operation_conflict_locked(std::string_view id, const OperationMark* own) const;

  const InstanceManagerOptions options_;  // without the pool, held weakly below
  const std::weak_ptr<core::concurrency::WorkerPool> workers_;
  const std::filesystem::path instances_dir_;
  const std::filesystem::path installers_cache_dir_;
  WakingSet waking_;

  mutable std::mutex registry_mutex_;
  RegistryState state_;

  std::timed_mutex port_change_mutex_;

  mutable std::mutex port_binder_mutex_;
  std::shared_ptr<PortBinder> port_binder_;

  mutable std::mutex attachments_mutex_;
  std::shared_ptr<const config::ServerSigningKey> signing_key_;
  std::shared_ptr<process::ExecutionDriver> execution_driver_;
  RenameHook rename_hook_;
  RemovalHook removal_hook_;
  ProcessStopper process_stopper_;
  InternalPortProbe internal_port_probe_;
};

// The smallest id in byte order, or none for an empty map.
std::optional<std::string> pick_active_instance(const InstanceMap& configs);

// Creates `instances` and `.cache/installers` in the data directory, scans
// the instances (scan_instances) and picks the active instance. Fails only
// when a folder cannot be created: "Could not create folder <path>: <reason>".
std::expected<std::shared_ptr<InstanceManager>, std::string> new_instance_manager(InstanceManagerOptions options);

}  // namespace dravik::server::instance
