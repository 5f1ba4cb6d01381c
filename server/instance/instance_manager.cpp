/*
 * Keeps the in-memory registry of instances: their records, running processes, consoles, reserved
 * ports, operation marks and start or stop state, together in state_ under registry_mutex_.
 * Methods ending in _locked expect the caller to hold that mutex, while file access, waits and
 * port probes run without it. A start takes its mark with try_mark_starting, adds its process with
 * register_process_if_present and ends with clear_starting; a stop is framed by begin_stopping and
 * end_stopping. Changes to a record first take the instance's guard and only then, briefly, the
 * registry mutex. Ports and operations are claimed through move-only handles that give the claim
 * back on destruction.
 */
#include "server/instance/instance_manager.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "server/config/data_dir.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

// Joined below the data directory, so the installer cache is <data dir>/.cache/installers.
constexpr const char* kCacheFolder = ".cache";
constexpr const char* kInstallersFolder = "installers";
constexpr const char* kPlayersFile = "players.json";
constexpr std::uint64_t kSecondsPerMinute = 60;

// Returns a copy, so the result stays usable after the registry mutex is released; for maps of
// shared pointers the copy also keeps the object alive if the entry is erased meanwhile. Lookup by
// string_view needs a map whose comparator accepts it without conversion.
template <class Map>
auto find_value(const Map& map, std::string_view id) -> std::optional<typename Map::mapped_type> {
  if (auto found = map.find(id); found != map.end()) return found->second;
  return std::nullopt;
}

// A missing key is a no-op, so callers can clear entries without asking first. Works for sets as
// well as maps.
template <class Map>
void erase_key(Map& map, std::string_view id) {
  if (auto found = map.find(id); found != map.end()) map.erase(found);
}

// Keeps duplicates, because the same port may be reserved by more than one holder at a time.
std::vector<std::int32_t> as_vector(const std::multiset<std::int32_t>& ports) {
  return std::vector<std::int32_t>(ports.begin(), ports.end());
}

// Works on its own copy: the constructor still reads options.workers from its parameter for
// workers_, while the stored options_ no longer refer to the pool. Also makes the properties locks
// when the caller brought none, so options_.properties_locks is never null.
InstanceManagerOptions without_pool(InstanceManagerOptions options) {
  options.workers.reset();
  if (!options.properties_locks) options.properties_locks = std::make_shared<process::PropertiesLocks>();
  return options;
}

// What lock_instance answers when the guard was not free within kChangeWaitLimit; a conflict,
// since a later try can succeed.
InstanceError guard_timeout() {
  return InstanceError::conflict("Another change to this instance is still in progress; try again in a moment.");
}

}  // namespace

// --- reservations and marks -------------------------------------------------

PortReservation::PortReservation(PortReservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), internal_(other.internal_), external_(other.external_) {}

// Gives back the ports held so far before taking over the other's. The self check matters: without
// it, assigning an object to itself would release its own ports.
PortReservation& PortReservation::operator=(PortReservation&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    internal_ = other.internal_;
    external_ = other.external_;
  }
  return *this;
}

PortReservation::~PortReservation() { release(); }

// The owner is cleared before the call, so a second release, or the destructor after an explicit
// one, does nothing. release_ports takes registry_mutex_, so a reservation that still owns ports
// must be released after that lock is dropped. The owner is a plain pointer: the manager has to
// outlive its reservations.
void PortReservation::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->release_ports(internal_, external_);
}

// These words end up in the sentence users see, as in "Instance 'Lobby' is busy: backup in
// progress". The switch has no default, which lets a compiler warn about a new kind left out; the
// final return covers values outside the enum.
std::string_view operation_name(OperationKind kind) {
  switch (kind) {
    case OperationKind::clone:
      return "clone";
    case OperationKind::backup:
      return "backup";
    case OperationKind::restore:
      return "restore";
    case OperationKind::world_generation:
      return "world generation";
    case OperationKind::crash_fix:
      return "crash fix";
    case OperationKind::deletion:
      return "deletion";
  }
  return "operation";
}

// Shared means several marks of the same kind may be held on one instance at once. Clone does not
// exclude another clone, but it still excludes the other kinds.
bool is_shared_operation(OperationKind kind) { return kind == OperationKind::clone; }

InstanceError operation_busy(const std::string& name, OperationKind kind) {
  return InstanceError::conflict(fmt::format("Instance '{}' is busy: {} in progress", name, operation_name(kind)));
}

OperationMark::OperationMark(OperationMark&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::move(other.id_)), kind_(other.kind_) {}

// Drops the current mark first, then takes the other's. Moving the shared pointer leaves the
// source without an owner, so its destructor releases nothing.
OperationMark& OperationMark::operator=(OperationMark&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    id_ = std::move(other.id_);
    kind_ = other.kind_;
  }
  return *this;
}

OperationMark::~OperationMark() { release(); }

// Unlike a port reservation, a mark shares ownership of the manager. The local owner keeps the
// manager alive until release_operation has returned and unlocked its mutex, even when this was
// the last reference.
void OperationMark::release() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->release_operation(id_);
}

// --- construction and attachments -------------------------------------------

InstanceManager::InstanceManager(InstanceManagerOptions options, std::filesystem::path instances_dir,
                                 std::filesystem::path installers_cache_dir, InstanceMap configs)
    : options_(without_pool(options)),
      workers_(options.workers),
      instances_dir_(std::move(instances_dir)),
      installers_cache_dir_(std::move(installers_cache_dir)) {
  // No lock is taken here because no other thread can reach the object during construction.
  state_.configs = std::move(configs);
  state_.active_id = pick_active_instance(state_.configs);
}

// Join intents and the idle countdown both read time here, so a clock given in the options drives
// them together.
std::chrono::steady_clock::time_point InstanceManager::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::uint64_t InstanceManager::host_total_memory() const {
  return options_.host_memory ? options_.host_memory() : read_host_total_memory();
}

// Read from the current configuration on each call, so changed panel ports count from the next
// check on. Without a configuration the defaults of PanelPorts apply.
PanelPorts InstanceManager::panel_ports() const {
  return options_.config ? panel_ports_of(options_.config->current_server_config()) : PanelPorts{};
}

// Attachments have a mutex of their own, apart from the registry's. Their getters hand out copies,
// so a caller runs a hook or uses a driver with no manager lock held, and replacing one does not
// disturb a call already under way.
void InstanceManager::attach_signing_key(std::shared_ptr<const config::ServerSigningKey> key) {
  std::lock_guard lock(attachments_mutex_);
  signing_key_ = std::move(key);
}

std::shared_ptr<const config::ServerSigningKey> InstanceManager::signing_key() const {
  std::lock_guard lock(attachments_mutex_);
  return signing_key_;
}

void InstanceManager::attach_execution_driver(std::shared_ptr<process::ExecutionDriver> driver) {
  std::lock_guard lock(attachments_mutex_);
  execution_driver_ = std::move(driver);
}

std::shared_ptr<process::ExecutionDriver> InstanceManager::execution_driver() const {
  std::lock_guard lock(attachments_mutex_);
  return execution_driver_;
}

// The binder has a separate mutex because, unlike the hooks, it is called while that mutex is
// held: calls to it run one at a time, and it cannot be swapped in the middle of one. A binder
// must therefore not call back into the methods here that use the binder.
void InstanceManager::set_port_binder(std::shared_ptr<PortBinder> binder) {
  std::lock_guard lock(port_binder_mutex_);
  port_binder_ = std::move(binder);
}

void InstanceManager::set_internal_port_probe(InternalPortProbe probe) {
  std::lock_guard lock(attachments_mutex_);
  internal_port_probe_ = std::move(probe);
}

void InstanceManager::set_rename_hook(RenameHook hook) {
  std::lock_guard lock(attachments_mutex_);
  rename_hook_ = std::move(hook);
}

RenameHook InstanceManager::rename_hook() const {
  std::lock_guard lock(attachments_mutex_);
  return rename_hook_;
}

void InstanceManager::set_removal_hook(RemovalHook hook) {
  std::lock_guard lock(attachments_mutex_);
  removal_hook_ = std::move(hook);
}

RemovalHook InstanceManager::removal_hook() const {
  std::lock_guard lock(attachments_mutex_);
  return removal_hook_;
}

void InstanceManager::set_process_stopper(ProcessStopper stopper) {
  std::lock_guard lock(attachments_mutex_);
  process_stopper_ = std::move(stopper);
}

ProcessStopper InstanceManager::process_stopper() const {
  std::lock_guard lock(attachments_mutex_);
  return process_stopper_;
}

// No binder means no error to report, the same answer as for a port that was bound.
std::optional<std::string> InstanceManager::port_error(std::string_view id) const {
  std::lock_guard lock(port_binder_mutex_);
  return port_binder_ ? port_binder_->bind_error(std::string(id)) : std::nullopt;
}

void InstanceManager::notify_port_hook(const InstanceConfig& config) {
  std::lock_guard lock(port_binder_mutex_);
  if (port_binder_) port_binder_->bind(config);
}

// Binds under the instance's guard, so no guarded change to the same instance can run in between.
// If the guard is refused, because the instance is gone, is being deleted or stays locked too
// long, nothing is bound.
void InstanceManager::bind_new_instance(const InstanceConfig& config) {
  if (auto guard = lock_instance(config.id)) notify_port_hook(config);
}

void InstanceManager::notify_port_rebind(const InstanceConfig& config) {
  std::lock_guard lock(port_binder_mutex_);
  if (port_binder_) port_binder_->rebind(config);
}

void InstanceManager::notify_port_unbind(const std::string& id) {
  std::lock_guard lock(port_binder_mutex_);
  if (port_binder_) port_binder_->unbind(id);
}

// --- active instance ----------------------------------------------------------

std::optional<std::string> pick_active_instance(const InstanceMap& configs) {
  // With no instances there is no active one; insert_new_instance can then promote the first that
  // arrives.
  if (configs.empty()) return std::nullopt;
  return configs.begin()->first;  // std::map orders ids by their bytes
}

std::optional<std::string> InstanceManager::active_instance_id() const {
  std::lock_guard lock(registry_mutex_);
  return state_.active_id;
}

// Between remove_instance and repick_active_after_removal the active id can name a record that is
// gone; the lookup then yields none.
std::optional<InstanceConfig> InstanceManager::active_instance() const {
  std::lock_guard lock(registry_mutex_);
  if (!state_.active_id) return std::nullopt;
  return find_value(state_.configs, *state_.active_id);
}

// The id is stored without checking that it is registered.
void InstanceManager::make_active(const std::string& id) {
  std::lock_guard lock(registry_mutex_);
  state_.active_id = id;
}

// --- queries ------------------------------------------------------------------

std::expected<InstanceConfig, InstanceError> InstanceManager::get_instance(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  // The caller gets a copy; editing it changes nothing in the registry until it is written back,
  // for example through modify_instance.
  if (auto config = find_value(state_.configs, id)) return *config;
  return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
}

std::vector<InstanceConfig> InstanceManager::list_instances() const {
  std::lock_guard lock(registry_mutex_);
  std::vector<InstanceConfig> configs;
  configs.reserve(state_.configs.size());
  for (const auto& [id, config] : state_.configs) configs.push_back(config);
  return configs;
}

std::optional<InstanceConfig> InstanceManager::find_instance_by_internal_port(std::int32_t port) const {
  std::lock_guard lock(registry_mutex_);
  for (const auto& [id, config] : state_.configs) {
    // A stored value that is not a valid TCP port never matches, even when the caller asks for
    // that same number.
    if (is_tcp_port(config.internal_mc_port) && config.internal_mc_port == port) return config;
  }
  return std::nullopt;
}

// Records are visited in id order, so if several carry the same external port, as they can with
// the panel's shared public port, the lowest id is returned.
std::optional<InstanceConfig> InstanceManager::find_instance_by_external_port(std::int32_t port) const {
  std::lock_guard lock(registry_mutex_);
  for (const auto& [id, config] : state_.configs) {
    if (is_tcp_port(config.external_mc_port) && config.external_mc_port == port) return config;
  }
  return std::nullopt;
}

// A registered process does not have to be alive: a server that ended by itself stays in the map
// until it is unregistered, so its own state is asked too.
bool InstanceManager::is_running_locked(std::string_view id) const {
  auto found = state_.processes.find(id);
  return found != state_.processes.end() && found->second->is_running();
}

bool InstanceManager::is_instance_running(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  return is_running_locked(id);
}

// The order of the checks decides when states overlap. A process already registered while the
// starting mark is still set reads as starting, and a stop in progress hides both starting and
// running.
InstancePhase InstanceManager::phase_locked(std::string_view id) const {
  if (state_.stopping_reasons.contains(id)) return InstancePhase::stopping;
  if (state_.starting.contains(id)) return InstancePhase::starting;
  if (is_running_locked(id)) return InstancePhase::running;
  return InstancePhase::stopped;
}

InstancePhase InstanceManager::phase(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  return phase_locked(id);
}

// Returns null when no process is registered. The shared pointer keeps the process manager usable
// even if the instance is unregistered right after.
std::shared_ptr<process::ProcessManager> InstanceManager::get_process(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  return find_value(state_.processes, id).value_or(nullptr);
}

std::shared_ptr<process::ServerConsole> InstanceManager::find_console(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  return find_value(state_.consoles, id).value_or(nullptr);
}

std::expected<std::shared_ptr<process::ServerConsole>, InstanceError> InstanceManager::get_or_create_console(
    std::string_view id) {
  {
    std::lock_guard lock(registry_mutex_);
    if (!state_.configs.contains(id)) {
      return std::unexpected(InstanceError::not_found(fmt::format("Instance '{}' not found", id)));
    }
    if (auto console = find_value(state_.consoles, id)) return *console;
  }
  // The tracker reads players.json, so the console is made outside the lock;
  // a console registered meanwhile wins.
  auto console = process::new_server_console(instances_dir_ / std::string(id) / kPlayersFile);
  std::lock_guard lock(registry_mutex_);
  // Checked again because the instance may have been removed while the lock was open; otherwise a
  // console would be stored for an id that no longer exists.
  if (!state_.configs.contains(id)) {
    return std::unexpected(InstanceError::not_found(fmt::format("Instance '{}' not found", id)));
  }
  if (auto existing = find_value(state_.consoles, id)) return *existing;
  state_.consoles.emplace(std::string(id), console);
  // The tracker must come from the stored console, or readiness and player queries would look at a
  // different tracker than the one the console feeds.
  state_.player_trackers.insert_or_assign(std::string(id), console->players_handle());
  return console;
}

std::shared_ptr<process::PlayerTracker> InstanceManager::tracker(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  return find_value(state_.player_trackers, id).value_or(nullptr);
}

// Without a tracker, as after unregister_process, the server counts as not ready.
bool InstanceManager::is_instance_ready(std::string_view id) const {
  auto players = tracker(id);
  return players && players->ready();
}

// The running check comes first so that names left in the tracker of a server that ended are not
// reported as online.
std::vector<std::string> InstanceManager::online_players(std::string_view id) const {
  if (!is_instance_running(id)) return {};
  auto players = tracker(id);
  return players ? players->online_names() : std::vector<std::string>{};
}

std::optional<std::chrono::steady_clock::time_point> InstanceManager::last_activity(std::string_view id) const {
  auto players = tracker(id);
  return players ? players->latest_activity() : std::nullopt;
}

void InstanceManager::touch_activity(std::string_view id) {
  if (auto players = tracker(id)) players->mark_activity();
}

// Announces that a player is about to join, which holds back the idle countdown until
// kJoinIntentLifetime has passed. A repeated call replaces the deadline and so extends it.
// Activity is touched after the lock is released, because tracker() takes the same mutex.
void InstanceManager::register_join_intent(std::string_view id) {
  const auto deadline = now() + kJoinIntentLifetime;
  {
    std::lock_guard lock(registry_mutex_);
    state_.join_intents.insert_or_assign(std::string(id), deadline);
  }
  touch_activity(id);
}

// An expired intent is not erased here; it only stops counting, from the exact moment of its
// deadline on. It stays in the map until it is replaced, cleared or removed with the instance.
bool InstanceManager::has_pending_join_intent(std::string_view id) const {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    std::lock_guard lock(registry_mutex_);
    deadline = find_value(state_.join_intents, id);
  }
  return deadline && now() < *deadline;
}

void InstanceManager::clear_join_intent(std::string_view id) {
  std::lock_guard lock(registry_mutex_);
  erase_key(state_.join_intents, id);
}

// Present only during a stop; the same map entry makes phase() answer stopping.
std::optional<std::string> InstanceManager::status_detail(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  return find_value(state_.stopping_reasons, id);
}

// None means no countdown applies; 0 means the limit is reached. The countdown needs idle shutdown
// enabled, a running and ready server, no player online, no pending join and a known last
// activity. Each question takes the registry lock separately, so the answer is a momentary reading
// and the state may change before the caller acts on it.
std::optional<std::uint64_t> InstanceManager::idle_remaining_seconds(std::string_view id) const {
  if (status_detail(id)) return std::nullopt;
  auto config = get_instance(id);
  if (!config || !config->idle_shutdown_enabled) return std::nullopt;
  if (!is_instance_running(id) || !is_instance_ready(id) || !online_players(id).empty()) return std::nullopt;
  if (has_pending_join_intent(id)) return std::nullopt;
  const auto activity = last_activity(id);
  if (!activity) return std::nullopt;

  // A stored 0 counts as one minute.
  const std::uint64_t minutes = std::clamp<std::uint64_t>(config->idle_shutdown_minutes, 1, kMaxIdleShutdownMinutes);
  // Example: a stored 0 becomes 1 minute, so the limit is 60 seconds; after 45.9 seconds without
  // activity the elapsed time is cut to 45 and 15 remain.
  const std::uint64_t limit = minutes * kSecondsPerMinute;
  const auto elapsed_time = now() - *activity;
  // Activity can be marked after it was read above by another clock reading, or lie ahead of
  // now(); a negative span counts as 0, as the conversion to unsigned would otherwise turn it into
  // a huge elapsed time.
  const auto elapsed = elapsed_time.count() <= 0
                           ? std::uint64_t{0}
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(elapsed_time).count());
  return elapsed >= limit ? 0 : limit - elapsed;
}

std::optional<LastStop> InstanceManager::last_stop(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  return find_value(state_.last_stops, id);
}

// --- seams for starting and stopping -----------------------------------------

bool InstanceManager::try_mark_starting(std::string_view id, const OperationMark* own) {
  std::lock_guard lock(registry_mutex_);
  // Phase, operation marks and the new starting mark are handled under one lock, so of two starts
  // racing for an instance only one gets true. The caller's own mark does not count as a conflict.
  if (phase_locked(id) != InstancePhase::stopped || operation_conflict_locked(id, own)) return false;
  state_.starting.emplace(id);
  // Leftovers of an earlier attempt go now: an old cancellation would stop this start, and an old
  // failure would be shown for it.
  erase_key(state_.cancelled_starts, id);
  erase_key(state_.start_failures, id);
  return true;
}

// The cancellation goes together with the mark, since it belongs to this start only. A recorded
// start failure is kept for readers.
void InstanceManager::clear_starting(std::string_view id) {
  std::lock_guard lock(registry_mutex_);
  erase_key(state_.starting, id);
  erase_key(state_.cancelled_starts, id);
}

void InstanceManager::register_process_locked(std::string_view id, std::shared_ptr<process::ProcessManager> manager) {
  const std::string key(id);
  // A manager without a console leaves any earlier console in place. Console and tracker are
  // replaced as a pair, and the manager is moved only afterwards because the console is read from
  // it.
  if (const auto& console = manager->console()) {
    state_.consoles.insert_or_assign(key, console);
    state_.player_trackers.insert_or_assign(key, console->players_handle());
  }
  state_.processes.insert_or_assign(key, std::move(manager));
}

void InstanceManager::register_process(std::string_view id, std::shared_ptr<process::ProcessManager> manager) {
  std::lock_guard lock(registry_mutex_);
  register_process_locked(id, std::move(manager));
}

// Looks for removal and cancellation under the same lock that registers the process. A concurrent
// unregister_process therefore either finds the process or has left a cancellation that is seen
// here; no run slips through between the two. For gone and cancelled nothing is stored.
ProcessRegistration InstanceManager::register_process_if_present(std::string_view id,
                                                                 std::shared_ptr<process::ProcessManager> manager) {
  std::lock_guard lock(registry_mutex_);
  if (!state_.configs.contains(id)) return ProcessRegistration::gone;
  if (state_.cancelled_starts.contains(id)) return ProcessRegistration::cancelled;
  register_process_locked(id, std::move(manager));
  return ProcessRegistration::registered;
}

// Hands the process to the caller, who then stops it without the registry lock. The tracker goes,
// so readiness and player queries answer empty at once, but the console entry stays and can still
// be read after the stop. Returns null when no process was registered.
std::shared_ptr<process::ProcessManager> InstanceManager::unregister_process(std::string_view id) {
  std::lock_guard lock(registry_mutex_);
  erase_key(state_.player_trackers, id);
  auto manager = find_value(state_.processes, id).value_or(nullptr);
  erase_key(state_.processes, id);
  // A start under way has nothing to hand over yet, so it is marked as cancelled and
  // register_process_if_present will refuse it.
  if (!manager && state_.starting.contains(id)) state_.cancelled_starts.emplace(id);
  return manager;
}

// From here on phase() reports stopping, which makes try_mark_starting refuse, until end_stopping
// removes the reason. A second call replaces the reason.
void InstanceManager::begin_stopping(std::string_view id, std::string reason) {
  std::lock_guard lock(registry_mutex_);
  state_.stopping_reasons.insert_or_assign(std::string(id), std::move(reason));
}

// Ends the stopping phase and stores the record of the run in one step, so no reader sees the
// instance stopped with the previous record still in place. Without a record the earlier one
// stays.
void InstanceManager::end_stopping(std::string_view id, std::optional<LastStop> last_stop) {
  std::lock_guard lock(registry_mutex_);
  erase_key(state_.stopping_reasons, id);
  if (last_stop) state_.last_stops.insert_or_assign(std::string(id), *last_stop);
}

// --- changing records ---------------------------------------------------------

std::expected<InstanceConfig, InstanceError> InstanceManager::modify_instance(
    std::string_view id, const std::function<std::expected<void, InstanceError>(InstanceConfig&)>& change) {
  // The guard covers the whole read, change and save, so two changes to one instance cannot
  // overwrite each other's result. The callback runs with the guard held and must not lock the
  // same instance again.
  auto guard = lock_instance(id);
  if (!guard) return std::unexpected(guard.error());
  auto config = get_instance(id);
  if (!config) return std::unexpected(config.error());
  // The callback edits a copy; if it fails, neither the file nor the registry has changed.
  if (auto changed = change(*config); !changed) return std::unexpected(changed.error());
  // Disk comes before memory: a failed save leaves the registry with the old values, matching what
  // it held before.
  if (auto saved = core::model::save_instance_config(instances_dir_, *config); !saved) {
    return std::unexpected(saved.error());
  }
  // remove_instance does not take the guard, so the record can vanish during the save; replacing
  // only an existing entry keeps a removed instance from coming back.
  if (!replace_if_present(*config)) {
    return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
  }
  return config;
}

std::expected<InstanceGuard, InstanceError> InstanceManager::lock_instance(std::string_view id,
                                                                          const OperationMark* own) {
  std::shared_ptr<std::timed_mutex> mutex;
  {
    std::lock_guard lock(registry_mutex_);
    // Only registered instances get a guard, so unknown ids cannot grow the map.
    if (!state_.configs.contains(id)) {
      return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
    }
    // The first caller for an id creates the mutex, later ones share it. The local shared pointer
    // keeps it alive while waiting, even if remove_instance drops the slot.
    auto& slot = state_.guards[std::string(id)];
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    mutex = slot;
  }
  // The wait happens with the registry mutex released; otherwise one slow change would block
  // queries about every instance.
  std::unique_lock lock(*mutex, std::defer_lock);
  if (!lock.try_lock_for(kChangeWaitLimit)) return std::unexpected(guard_timeout());
  // Looked at once the guard is held: a delete that began meanwhile refuses
  // the change, and one that ended has taken the record.
  {
    std::lock_guard registry(registry_mutex_);
    if (!state_.configs.contains(id)) {
      return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
    }
    auto held = state_.operations.find(id);
    // Only a deletion refuses the guard. During other operations, such as a backup, the guard is
    // still granted, and callers that must respect them ask operation_conflict. The deletion
    // itself passes by giving its own mark.
    if (held != state_.operations.end() && held->second.kind == OperationKind::deletion) {
      if (auto busy = operation_conflict_locked(id, own)) return std::unexpected(*busy);
    }
  }
  // The lock refers to the mutex, so the guard carries both and keeps the mutex alive for as long
  // as it is locked.
  return InstanceGuard(std::move(mutex), std::move(lock));
}

// One lock for port changes across all instances, in contrast to the guards, which are per
// instance. The change lasts as long as the caller keeps the returned lock.
std::expected<std::unique_lock<std::timed_mutex>, InstanceError> InstanceManager::lock_port_changes() {
  std::unique_lock lock(port_change_mutex_, std::defer_lock);
  if (!lock.try_lock_for(kChangeWaitLimit)) {
    return std::unexpected(InstanceError::conflict("Another port change is still in progress; try again in a moment."));
  }
  return lock;
}

PortUsage InstanceManager::port_usage_locked() const {
  PortUsage usage;
  for (const auto& [id, config] : state_.configs) {
    usage.internal.push_back(config.internal_mc_port);
    usage.external.push_back(config.external_mc_port);
  }
  // Reserved ports count as used, so an instance still being created or removed keeps others from
  // getting its ports. For the same reason a reserved external port alone sets has_instances.
  usage.internal.insert(usage.internal.end(), state_.reserved_internal.begin(), state_.reserved_internal.end());
  usage.external.insert(usage.external.end(), state_.reserved_external.begin(), state_.reserved_external.end());
  usage.has_instances = !state_.configs.empty() || !state_.reserved_external.empty();
  return usage;
}

std::expected<PortReservation, InstanceError> InstanceManager::reserve_new_instance_ports() {
  const PanelPorts panel = panel_ports();
  // Ports another program holds, found so far: passed over.
  std::vector<std::int32_t> held;
  // Ends with a reservation or with the allocator's error. Each failed turn adds at least one port
  // to held, so the next choice differs.
  while (true) {
    std::optional<PortReservation> reserved;
    {
      std::lock_guard lock(registry_mutex_);
      PortUsage usage = port_usage_locked();
      usage.held = held;
      auto internal = allocate_internal_port(usage, panel);
      if (!internal) return std::unexpected(internal.error());
      auto external = allocate_external_port(usage, panel);
      if (!external) return std::unexpected(external.error());
      state_.reserved_internal.insert(*internal);
      state_.reserved_external.insert(*external);
      // Reserved before probing, so a creation running in parallel cannot choose the same pair.
      // The temporary gives up its ownership in the move, so its destructor does not try to take
      // the registry mutex held here.
      reserved = PortReservation(this, *internal, *external);
    }
    // Asked with no registry lock held; the public listener is ours to share.
    const std::int32_t internal = *reserved->internal_port();
    const std::int32_t external = *reserved->external_port();
    const bool internal_held = internal_port_held(internal);
    const bool external_held = external != panel.public_port && !can_listen_externally(external);
    // If either port is held, the reservation is destroyed at the end of this turn and both ports
    // go back, including the one that was free; the next turn chooses a pair again.
    if (!internal_held && !external_held) return std::move(*reserved);
    if (internal_held) {
      core::log::logger(kLogTarget)->info("Internal port {} is held by another program; choosing another", internal);
      held.push_back(internal);
    }
    if (external_held) {
      core::log::logger(kLogTarget)->info("External port {} is held by another program; choosing another", external);
      held.push_back(external);
    }
  }
}

// Without a binder nothing can be tested, so the port is taken as free.
bool InstanceManager::can_listen_externally(std::int32_t port) const {
  std::lock_guard lock(port_binder_mutex_);
  return !port_binder_ || port_binder_->can_listen(port);
}

// The probe is copied out and called without the lock. With no probe installed, no port counts as
// held.
bool InstanceManager::internal_port_held(std::int32_t port) const {
  InternalPortProbe probe;
  {
    std::lock_guard lock(attachments_mutex_);
    probe = internal_port_probe_;
  }
  return probe && probe(port);
}

std::expected<PortReservation, InstanceError> InstanceManager::reserve_external_port(std::string_view id,
                                                                                    std::int32_t port) {
  const PanelPorts panel = panel_ports();
  std::lock_guard lock(registry_mutex_);
  // Internal and external reservations are joined, because the rules check the wanted port against
  // both kinds.
  std::vector<std::int32_t> reserved = as_vector(state_.reserved_internal);
  reserved.insert(reserved.end(), state_.reserved_external.begin(), state_.reserved_external.end());
  if (auto allowed = check_external_port_rules(state_.configs, reserved, panel, id, port); !allowed) {
    return std::unexpected(allowed.error());
  }
  const auto own = state_.configs.find(id);
  const bool unchanged = own != state_.configs.end() && own->second.external_mc_port == port;
  // An empty reservation is still a success. An unchanged port is already covered by the
  // instance's own record, and the public port may be shared, so reserving it would only block
  // others.
  if (unchanged || port == panel.public_port) return PortReservation{};
  state_.reserved_external.insert(port);
  return PortReservation(this, std::nullopt, port);
}

// Checks without claiming anything: the port can be taken right after. To hold on to it, use
// reserve_external_port, which checks and reserves under one lock.
std::expected<void, InstanceError> InstanceManager::check_external_port(std::string_view id, std::int32_t port) const {
  const PanelPorts panel = panel_ports();
  std::lock_guard lock(registry_mutex_);
  if (!state_.configs.contains(id)) {
    return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
  }
  std::vector<std::int32_t> reserved = as_vector(state_.reserved_internal);
  reserved.insert(reserved.end(), state_.reserved_external.begin(), state_.reserved_external.end());
  return check_external_port_rules(state_.configs, reserved, panel, id, port);
}

void InstanceManager::release_ports(std::optional<std::int32_t> internal, std::optional<std::int32_t> external) {
  std::lock_guard lock(registry_mutex_);
  if (internal) {
    // Erases one entry by iterator. Erasing by value would drop every equal entry: with port 25570
    // reserved twice, the first release must leave one in place for the other holder.
    if (auto found = state_.reserved_internal.find(*internal); found != state_.reserved_internal.end()) {
      state_.reserved_internal.erase(found);
    }
  }
  if (external) {
    if (auto found = state_.reserved_external.find(*external); found != state_.reserved_external.end()) {
      state_.reserved_external.erase(found);
    }
  }
}

bool InstanceManager::is_registered(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  return state_.configs.contains(id);
}

std::expected<bool, InstanceError> InstanceManager::insert_new_instance(const InstanceConfig& config,
                                                                        PortReservation ports,
                                                                        bool may_become_active) {
  bool became_active = false;
  {
    std::lock_guard lock(registry_mutex_);
    // An existing record is never overwritten here. On refusal the reservation passed in is
    // released when the argument is destroyed.
    if (state_.configs.contains(config.id)) {
      return std::unexpected(InstanceError::conflict(fmt::format("Instance '{}' already exists", config.id)));
    }
    state_.configs.emplace(config.id, config);
    // Only fills a vacancy; an active instance that is already set is kept.
    if (may_become_active && !state_.active_id) {
      state_.active_id = config.id;
      became_active = true;
    }
  }
  // Released after the record is in and the lock is dropped. In this order the port is covered at
  // every moment, first by the reservation and then by the record, and release can take the
  // registry mutex itself.
  ports.release();
  return became_active;
}

bool InstanceManager::replace_if_present(const InstanceConfig& config, PortReservation ports) {
  bool present = false;
  {
    std::lock_guard lock(registry_mutex_);
    auto found = state_.configs.find(config.id);
    if (found != state_.configs.end()) {
      found->second = config;
      present = true;
    }
  }
  // Runs whether or not the record was found. If it was, the new record already covers the ports
  // by now.
  ports.release();
  return present;
}

// Adds or replaces without looking at reservations or the active instance.
void InstanceManager::upsert(const InstanceConfig& config) {
  std::lock_guard lock(registry_mutex_);
  state_.configs.insert_or_assign(config.id, config);
}

std::expected<OperationMark, InstanceError> InstanceManager::mark_operation(std::string_view id, OperationKind kind) {
  std::lock_guard lock(registry_mutex_);
  auto found = state_.configs.find(id);
  if (found == state_.configs.end()) {
    return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
  }
  const std::string& name = found->second.name;
  auto held = state_.operations.find(id);
  // A clone on top of a clone is let through, while a backup during a clone, or a second backup,
  // is refused with the name of the operation that holds the instance.
  if (held != state_.operations.end() && !(is_shared_operation(kind) && held->second.kind == kind)) {
    return std::unexpected(operation_busy(name, held->second.kind));
  }
  // A clone needs a fully stopped server, each other phase having its own sentence. Other kinds
  // are marked whatever the phase, so their callers have to deal with a running server. Phase and
  // mark are handled under one lock, so no start can slip in between.
  if (kind == OperationKind::clone) {
    switch (phase_locked(id)) {
      case InstancePhase::running:
        return std::unexpected(InstanceError::conflict(
            fmt::format("Cannot clone instance '{}' while it is currently running. Please stop it first.", name)));
      case InstancePhase::starting:
        return std::unexpected(InstanceError::conflict(
            fmt::format("Cannot clone instance '{}' while it is starting. Please stop it first.", name)));
      case InstancePhase::stopping:
        return std::unexpected(InstanceError::conflict(fmt::format(
            "Cannot clone instance '{}' while it is stopping. Please try again once it has stopped.", name)));
      case InstancePhase::stopped:
        break;
    }
  }
  // The first holder creates the entry with 0 and raises it to 1; a second clone finds the entry
  // and makes it 2.
  auto& holders = state_.operations.try_emplace(std::string(id), OperationHolders{kind, 0}).first->second;
  ++holders.count;
  // shared_from_this requires that the manager is owned by a shared pointer, as
  // new_instance_manager arranges.
  return OperationMark(shared_from_this(), std::string(id), kind);
}

std::optional<OperationKind> InstanceManager::operation(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  auto held = state_.operations.find(id);
  if (held == state_.operations.end()) return std::nullopt;
  return held->second.kind;
}

std::optional<InstanceError> InstanceManager::operation_conflict(std::string_view id, const OperationMark* own) const {
  std::lock_guard lock(registry_mutex_);
  return operation_conflict_locked(id, own);
}

// Only a restore or a deletion stands in the way of work on the instance's files; a clone or
// backup gives no conflict. No own mark is accepted, so even the holder of the restore gets the
// busy answer.
std::optional<InstanceError> InstanceManager::files_conflict(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  auto held = state_.operations.find(id);
  if (held == state_.operations.end()) return std::nullopt;
  if (held->second.kind != OperationKind::restore && held->second.kind != OperationKind::deletion) return std::nullopt;
  return operation_conflict_locked(id, nullptr);
}

std::optional<InstanceError> InstanceManager::operation_conflict_locked(std::string_view id,
                                                                        const OperationMark* own) const {
  auto held = state_.operations.find(id);
  if (held == state_.operations.end()) return std::nullopt;
  // A live mark of this instance is one of its holders (marks are released only on destruction).
  if (own && own->held() && own->owner_.get() == this && own->id_ == id) return std::nullopt;
  auto config = state_.configs.find(id);
  // A deletion's mark can outlast the record, so the id stands in for the name when the record is
  // gone.
  return operation_busy(config == state_.configs.end() ? std::string(id) : config->second.name, held->second.kind);
}

void InstanceManager::release_operation(const std::string& id) {
  std::lock_guard lock(registry_mutex_);
  // With two clones holding the instance, the first release lowers the count from 2 to 1 and the
  // mark stays; the second brings it to 0 and frees the instance.
  if (auto held = state_.operations.find(id); held != state_.operations.end() && --held->second.count == 0) {
    state_.operations.erase(held);
  }
}

std::expected<RemovedInstance, InstanceError> InstanceManager::remove_instance(std::string_view id) {
  // Touches memory only, under one lock, so no reader sees half of the removal. The active id is
  // left as it is, for repick_active_after_removal to settle.
  std::lock_guard lock(registry_mutex_);
  auto found = state_.configs.find(id);
  if (found == state_.configs.end()) return std::unexpected(InstanceError::not_found("Instance not found"));
  RemovedInstance removed;
  removed.config = std::move(found->second);
  state_.configs.erase(found);
  erase_key(state_.player_trackers, id);
  erase_key(state_.consoles, id);
  erase_key(state_.join_intents, id);
  erase_key(state_.start_failures, id);
  erase_key(state_.guards, id);  // later lookups of the id fail before they need one
  erase_key(state_.processes, id);
  // The ports pass from the record to a reservation under the same lock, so no new instance can
  // get them until the caller lets go of the result.
  state_.reserved_internal.insert(removed.config.internal_mc_port);
  state_.reserved_external.insert(removed.config.external_mc_port);
  removed.ports = PortReservation(this, removed.config.internal_mc_port, removed.config.external_mc_port);
  return removed;
}

// Call it after remove_instance, or the same id could be picked again. The outer none means the
// active instance did not change; an ActiveChange holding none means it did and no instance is
// left.
std::optional<ActiveChange> InstanceManager::repick_active_after_removal(std::string_view removed_id) {
  std::lock_guard lock(registry_mutex_);
  if (state_.active_id != removed_id) return std::nullopt;
  state_.active_id = pick_active_instance(state_.configs);
  return ActiveChange{state_.active_id};
}

// --- construction -------------------------------------------------------------

std::expected<std::shared_ptr<InstanceManager>, std::string> new_instance_manager(InstanceManagerOptions options) {
  // options.config must be set here, although the manager itself copes without one.
  const std::filesystem::path data_dir = options.config->data_dir();
  const std::filesystem::path instances_dir = data_dir / kInstancesFolder;
  const std::filesystem::path installers_cache_dir = data_dir / kCacheFolder / kInstallersFolder;
  for (const auto& folder : {instances_dir, installers_cache_dir}) {
    // Both folders have to exist before the scan and later downloads; the first failure ends
    // construction with its message.
    if (auto created = config::create_folders(folder); !created) return std::unexpected(created.error());
  }
  // The scan reads options.config, so it must come before options is moved into the manager.
  InstanceMap configs = scan_instances(instances_dir, panel_ports_of(options.config->current_server_config()));
  auto manager = std::make_shared<InstanceManager>(std::move(options), instances_dir, installers_cache_dir,
                                                   std::move(configs));
  if (auto active = manager->active_instance_id()) {
    core::log::logger(kLogTarget)->info("Active instance for client sync: {}", *active);
  }
  return manager;
}

}  // namespace dravik::server::instance
