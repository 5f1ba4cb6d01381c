/*
 * Keeps the warm sessions in a map by instance id and takes them through start, streaming, idle
 * end and shutdown. stream_viewport finds a live session or gets one through ensure, writes its
 * forceload batches, then queues a flush and a release on the session clock. Locks nest in one
 * order: table, map, entry. The table lock keeps starts and removals apart, the map lock guards
 * look-ups, and the entry lock guards one session's state. Removal takes the entry out first and
 * ends its engine after the table lock is free.
 */
#include "server/services/preview_session/warm_session_manager.hpp"

#include <fmt/format.h>

#include "core/text/whitespace.hpp"
#include "server/services/preview_session/session_log.hpp"
#include "server/services/preview_session/viewport_batches.hpp"

namespace dravik::server::services::preview_session {
namespace {

using Error = WarmSessionManager::Error;

constexpr std::string_view kBooting = "Worker is still booting; command queued for initialization.";
constexpr std::string_view kTableBusy = "The map engines are busy; try again in a moment.";
constexpr std::string_view kFlush = "save-all flush\n";
// A killed one-shot engine has this long to give its slot back.
constexpr std::chrono::seconds kOneShotEndWait{15};

Error session_failure(std::string message) { return {Error::Kind::failed, std::move(message)}; }

WarmSessionStatus status_of(const WarmSession& session) {
  // A session that has just been launched reports its port at once, with is_ready false until the
  // start line has been seen.
  return {session.port, session.engine && session.engine->ready(), session.busy};
}

bool engine_gone(const WarmSession& session) {
  // The order matters: exited() is reached only when there is an engine to ask. The ended flag
  // covers an entry that a caller still holds after another thread terminated it.
  return session.ended || !session.engine || session.engine->exited();
}

}  // namespace

// The table lock: held by ensure for its whole run, by stop and the reaper
// for their removals. Its wait has an end, like every wait of the panel.
class WarmSessionManager::TableLock {
 public:
  // Waits up to the limit. The caller has to test the object, as the wait may fail; the destructor
  // unlocks only what was really taken.
  TableLock(core::concurrency::FairTimedMutex& mutex, std::chrono::milliseconds limit)
      : mutex_(mutex), held_(mutex.try_lock_for(limit)) {}
  ~TableLock() {
    if (held_) mutex_.unlock();
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  explicit operator bool() const { return held_; }

 private:
  core::concurrency::FairTimedMutex& mutex_;
  bool held_;
};

std::shared_ptr<WarmSessionManager> WarmSessionManager::create(std::shared_ptr<const preview::PreviewServices> services,
                                                               std::shared_ptr<SessionClock> clock,
                                                               WarmTimings timings) {
  return std::shared_ptr<WarmSessionManager>(new WarmSessionManager(std::move(services), std::move(clock), timings));
}

WarmSessionManager::WarmSessionManager(std::shared_ptr<const preview::PreviewServices> services,
                                       std::shared_ptr<SessionClock> clock, WarmTimings timings)
    : services_(std::move(services)), clock_(std::move(clock)), timings_(timings) {}

// Returns shared ownership, so the entry stays valid after it leaves the map. A caller must take
// the entry's lock and look at the session again before using it.
WarmSessionManager::EntryPtr WarmSessionManager::find(const std::string& instance_id) {
  std::lock_guard lock(map_mutex_);
  auto found = sessions_.find(instance_id);
  return found == sessions_.end() ? nullptr : found->second;
}

// Look-up and removal happen under one lock, so of two callers after the same entry only one
// receives it; the other gets null.
WarmSessionManager::EntryPtr WarmSessionManager::take(std::string_view instance_id) {
  std::lock_guard lock(map_mutex_);
  auto found = sessions_.find(instance_id);
  if (found == sessions_.end()) return nullptr;
  EntryPtr entry = std::move(found->second);
  sessions_.erase(found);
  return entry;
}

// Called without the table lock, so a slow exit delays users of this session and not a start for
// another instance.
void WarmSessionManager::end_entry(const EntryPtr& entry) {
  std::lock_guard lock(entry->lock);
  terminate_warm_session(entry->session, *services_, timings_.exit_wait);
}

std::size_t WarmSessionManager::size() const {
  std::lock_guard lock(map_mutex_);
  return sessions_.size();
}

std::expected<WarmSessionStatus, Error> WarmSessionManager::ensure(
    const std::string& instance_id, const std::optional<std::vector<std::string>>& selected_mods,
    std::string_view seed) {
  // Held through the whole launch, so two calls for one instance cannot both find no session and
  // start two engines.
  TableLock table(table_mutex_, timings_.table_wait);
  if (!table) return std::unexpected(Error{Error::Kind::unavailable, std::string(kTableBusy)});
  return ensure_locked(instance_id, selected_mods, seed);
}

std::expected<WarmSessionStatus, Error> WarmSessionManager::ensure_locked(
    const std::string& instance_id, const std::optional<std::vector<std::string>>& selected_mods,
    std::string_view seed) {
  // Tested under the table lock. A call that was still waiting when end_all set the flag sees it
  // here and starts nothing.
  if (closing_.load()) {
    return std::unexpected(
        Error{Error::Kind::unavailable, std::string(preview::describe(preview::EngineRefusal::shutting_down))});
  }
  const std::string requested = core::text::trim(seed);
  if (EntryPtr existing = find(instance_id)) {
    std::lock_guard lock(existing->lock);
    WarmSession& session = existing->session;
    const bool gone = engine_gone(session);
    // With a running engine on seed "42", a request for "", "42" or " 42 " keeps the session and
    // renews its activity, while "7" restarts it.
    if (!gone && (requested.empty() || requested == session.seed)) {
      session.last_activity = clock_->now();
      return status_of(session);
    }
    if (gone) {
      session_log()->info("[WarmSession] Engine of instance '{}' is no longer running. Starting it again...",
                          instance_id);
    } else {
      session_log()->info("[WarmSession] Seed changed from '{}' to '{}' for instance '{}'. Restarting session...",
                          session.seed, seed, instance_id);
    }
    // Ended before the launch below, which claims the same instance's slot and may need the same
    // live folder. The entry's lock is dropped at the end of this block, before the map lock is
    // wanted again.
    terminate_warm_session(session, *services_, timings_.exit_wait);
  }
  session_log()->info("[WarmSession] Starting new warm headless session for instance '{}' (seed: '{}')",
                      instance_id, seed);
  auto launched = launch_warm_session(*services_, *clock_, selected_mods, instance_id, seed);
  if (!launched) {
    // An ended session is of no use to anyone: the next ensure starts afresh.
    (void)take(instance_id);
    return std::unexpected(std::move(launched.error()));
  }
  auto entry = std::make_shared<Entry>();
  entry->session = std::move(*launched);
  // Read before the entry is published; afterwards other threads may reach the session, and
  // reading it would need its lock.
  const WarmSessionStatus status = status_of(entry->session);
  std::lock_guard lock(map_mutex_);
  // Also replaces an entry ended above. A thread still holding the old one finds its ended flag
  // set.
  sessions_[instance_id] = std::move(entry);
  return status;
}

std::expected<std::string, Error> WarmSessionManager::stream_viewport(const std::string& instance_id,
                                                                      std::string_view seed, std::int32_t min_x,
                                                                      std::int32_t min_z, std::int32_t max_x,
                                                                      std::int32_t max_z) {
  // Planned first, so bounds that are refused do not start an engine.
  auto plan = plan_viewport(min_x, min_z, max_x, max_z);
  if (!plan) return std::unexpected(session_failure(std::move(plan.error())));
  EntryPtr entry = find(instance_id);
  bool usable = false;
  if (entry) {
    std::lock_guard lock(entry->lock);
    // The entry's lock must be free again before ensure, which locks the same entry itself.
    usable = !engine_gone(entry->session);
  }
  // A session with a live engine is used as it is; the seed counts only on the way through ensure.
  if (!usable) {
    if (auto ensured = ensure(instance_id, std::nullopt, seed); !ensured) return std::unexpected(ensured.error());
    entry = find(instance_id);
    // A stop or a reaper pass may have removed the session since ensure returned.
    if (!entry) return std::unexpected(session_failure("Session failed to initialize"));
  }

  std::lock_guard lock(entry->lock);
  WarmSession& session = entry->session;
  session.last_activity = clock_->now();
  // The session may have been ended between the look-up and this lock. In that case, and while the
  // engine still boots, no batch is sent or held and the reply is just this text.
  if (session.ended || !session.engine->ready()) return std::string(kBooting);
  std::vector<std::string> commands;
  commands.reserve(plan->batches.size());
  for (const auto& batch : plan->batches) commands.push_back(forceload_add_text(batch));
  session_log()->info("[WarmSession] Viewport stream for '{}': dispatched {} forceload batch(es) for ({}, {}) -> ({}, {})",
                      instance_id, commands.size(), plan->min_x, plan->min_z, plan->max_x, plan->max_z);
  // Held before the writes: a release due while they go out cannot free them.
  session.forced->hold(kForcedKey, force_areas(plan->batches));
  // On failure no release task gets queued, so the hold is undone here; otherwise the ledger would
  // count these chunks as held for good.
  if (auto written = session.engine->write(commands); !written) {
    (void)session.forced->release(kForcedKey, force_areas(plan->batches));
    return std::unexpected(session_failure(fmt::format("Failed to write forceload to worker: {}", written.error().message())));
  }
  // The batches are moved away here, which is why the reply counts the commands instead.
  schedule_flush(session, std::move(plan->batches));
  return fmt::format("Dispatched chunk generation for bounds ({}, {}) to ({}, {}) in {} batch(es)", min_x, min_z,
                     max_x, max_z, commands.size());
}

void WarmSessionManager::schedule_flush(const WarmSession& session, std::vector<ChunkRect> batches) {
  // Both are queued now, so no task ever reaches for the clock (or the
  // manager) that may be gone by the time it runs.
  clock_->run_after(timings_.flush_delay, [engine = session.engine] { (void)engine->write(kFlush); });
  // Both delays start now: with the defaults the flush is due at 1.5 s and the release at 1.5 + 3
  // = 4.5 s. The captured pointers keep engine and ledger alive until then, and a write to an
  // engine that has ended returns an error that is ignored.
  clock_->run_after(timings_.flush_delay + timings_.release_delay,
                    [engine = session.engine, forced = session.forced, areas = force_areas(batches)] {
                      std::vector<std::string> commands;
                      // The ledger returns only areas no other stream holds. If two streams force
                      // the same chunk at 0 s and 2 s, the release at 4.5 s leaves it alone and
                      // the one at 6.5 s removes it.
                      for (const auto& area : forced->release(kForcedKey, areas)) {
                        commands.push_back(live_map::forceload_command("remove", area) + "\n");
                      }
                      if (!commands.empty()) (void)engine->write(commands);
                    });
}

// Waits for a running ensure, so a session being started is in the map before it is looked for.
// The engine is ended after the table lock is dropped.
void WarmSessionManager::stop(std::string_view instance_id) {
  EntryPtr entry;
  {
    TableLock table(table_mutex_, timings_.table_wait);
    if (!table) {
      session_log()->warn("[WarmSession] Could not stop the session of '{}' now: {}", instance_id, kTableBusy);
      return;
    }
    entry = take(instance_id);
  }
  if (entry) end_entry(entry);
}

// Works in two steps: it collects keys under the locks, then takes and ends those sessions one by
// one, so no engine's exit is waited for with the table locked.
void WarmSessionManager::reap_idle() {
  std::vector<std::string> keys;
  {
    TableLock table(table_mutex_, timings_.table_wait);
    if (!table) return;
    // Read after the wait for the table, so the time spent waiting counts as well.
    const auto now = clock_->now();
    std::lock_guard map_lock(map_mutex_);
    for (const auto& [key, entry] : sessions_) {
      std::lock_guard lock(entry->lock);
      // The limit itself counts as idle: at 60 s a session last used at second 100 is ended from
      // second 160 on, not at 159.
      const bool idle = now - entry->session.last_activity >= timings_.idle_limit;
      if (idle) {
        session_log()->info("[WarmSession] Idle timeout reached for instance '{}' ({}s). Gracefully stopping...", key,
                            std::chrono::duration_cast<std::chrono::seconds>(timings_.idle_limit).count());
      } else if (engine_gone(entry->session)) {
        session_log()->info("[WarmSession] Engine of instance '{}' has exited. Dropping its session...", key);
      } else {
        continue;
      }
      keys.push_back(key);
    }
  }
  for (const auto& key : keys) {
    EntryPtr entry;
    {
      TableLock table(table_mutex_, timings_.table_wait);
      // Keys not reached yet are still in the map, so a later pass can pick them up.
      if (!table) return;
      entry = take(key);
    }
    // Null when a stop removed the session after its key was collected.
    if (entry) end_entry(entry);
  }
}

void WarmSessionManager::end_all() {
  // Set before the wait for the table, so any ensure that gets the lock later is refused.
  closing_.store(true);
  std::map<std::string, EntryPtr, std::less<>> all;
  {
    // Shutdown goes on even when this wait runs out; the swap itself is guarded by the map lock.
    TableLock table(table_mutex_, timings_.table_wait);
    std::lock_guard lock(map_mutex_);
    all.swap(sessions_);
  }
  for (const auto& [key, entry] : all) end_entry(entry);
}

// Ends the warm session first, then kills whatever engine the table still has for the instance and
// waits up to 15 s of real time for its place to come free. A wait that runs out is only logged.
void WarmSessionManager::end_instance_engines(std::string_view instance_id) {
  stop(instance_id);
  if (!services_ || !services_->engines) return;
  services_->engines->kill(instance_id);
  if (!services_->engines->wait_free(instance_id, std::chrono::steady_clock::now() + kOneShotEndWait)) {
    session_log()->warn("[WorldGen] The engine of instance '{}' has not given its place back yet.", instance_id);
  }
}

}  // namespace dravik::server::services::preview_session
