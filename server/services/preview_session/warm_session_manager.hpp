#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/fair_timed_mutex.hpp"
#include "server/services/preview/preview_generation.hpp"
#include "server/services/preview_session/preview_session_manager.hpp"
#include "server/services/preview_session/session_clock.hpp"
#include "server/services/preview_session/warm_session.hpp"

namespace dravik::server::services::preview_session {

// The pauses of the warm sessions; tests shorten the real waits and move
// the clock for the others.
struct WarmTimings {
  std::chrono::milliseconds reap_period{std::chrono::seconds(5)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds exit_wait{std::chrono::seconds(5)};  // a real wait on the engine
  std::chrono::milliseconds flush_delay{1500};                   // stream -> "save-all flush"
  std::chrono::milliseconds release_delay{std::chrono::seconds(3)};  // flush -> "forceload remove"
  std::chrono::milliseconds table_wait{std::chrono::seconds(30)};    // a real wait for the table lock
};

// The warm engines, at most one per instance. Every call blocks (engines
// start, stop and are written to): run them on a worker thread.
class WarmSessionManager final : public PreviewSessionManager,
                                 public std::enable_shared_from_this<WarmSessionManager> {
 public:
  using Error = preview::GenerationError;

  static std::shared_ptr<WarmSessionManager> create(std::shared_ptr<const preview::PreviewServices> services,
                                                    std::shared_ptr<SessionClock> clock, WarmTimings timings = {});

  // Keeps the instance's session when its seed matches (trimmed) or the
  // asked seed is blank, else (re)starts it; an engine that has exited is
  // dropped and started anew.
  std::expected<WarmSessionStatus, Error> ensure(const std::string& instance_id,
                                                 const std::optional<std::vector<std::string>>& selected_mods,
                                                 std::string_view seed);
  // Sends the viewport's forceload batches once the session is ready, then
  // "save-all flush" after the flush delay and the release of the same
  // chunks after the release delay. Returns the reply's message.
  std::expected<std::string, Error> stream_viewport(const std::string& instance_id, std::string_view seed,
                                                    std::int32_t min_x, std::int32_t min_z, std::int32_t max_x,
                                                    std::int32_t max_z);
  // Ends and removes the instance's session; an id without one is no error.
  void stop(std::string_view instance_id);
  // One pass of the reaper: sessions idle for the idle limit, and sessions
  // whose engine has exited, are ended.
  void reap_idle();
  // Shutdown: every session is ended and none starts any more.
  void end_all();
  void end_instance_engines(std::string_view instance_id) override;

  std::size_t size() const;
  const WarmTimings& timings() const { return timings_; }

 private:
  struct Entry {
    std::mutex lock;
    WarmSession session;
  };
  using EntryPtr = std::shared_ptr<Entry>;
  class TableLock;

  WarmSessionManager(std::shared_ptr<const preview::PreviewServices> services, std::shared_ptr<SessionClock> clock,
                     WarmTimings timings);

  std::expected<WarmSessionStatus, Error> ensure_locked(const std::string& instance_id,
                                                        const std::optional<std::vector<std::string>>& selected_mods,
                                                        std::string_view seed);
  EntryPtr find(const std::string& instance_id);
  EntryPtr take(std::string_view instance_id);
  void end_entry(const EntryPtr& entry);
  void schedule_flush(const WarmSession& session, std::vector<ChunkRect> batches);

  std::shared_ptr<const preview::PreviewServices> services_;
  std::shared_ptr<SessionClock> clock_;
  WarmTimings timings_;
  mutable core::concurrency::FairTimedMutex table_mutex_;
  mutable std::mutex map_mutex_;  // the map itself, for size() and look-ups
  std::map<std::string, EntryPtr, std::less<>> sessions_;
  std::atomic<bool> closing_{false};
};

}  // namespace dravik::server::services::preview_session
