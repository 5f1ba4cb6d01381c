#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/instance/instance_manager.hpp"
#include "server/services/preview/engine_table.hpp"
#include "server/services/preview/preview_generation.hpp"
#include "server/services/live_map/forced_chunk_ledger.hpp"
#include "server/services/preview_session/viewport_batches.hpp"
#include "server/services/preview_session/session_clock.hpp"
#include "server/services/preview_session/warm_engine.hpp"

namespace dravik::server::services::preview_session {

// Every session keeps a chunk ledger of its own, so one key serves.
inline constexpr std::string_view kForcedKey = "warm";

// One warm engine kept for an instance's map.
struct WarmSession {
  std::string instance_id;
  // The seed of the engine's world, trimmed; for a request without one the
  // live world's seed (empty when that is unknown too).
  std::string seed;
  std::filesystem::path work_dir;
  SessionClock::TimePoint last_activity;
  std::shared_ptr<WarmEngine> engine;
  std::uint16_t port = 0;
  bool busy = false;
  // How many streams hold each chunk forced, under the one key kForcedKey:
  // a release never frees what a later, overlapping stream still waits on.
  std::shared_ptr<live_map::ForcedChunkLedger> forced = std::make_shared<live_map::ForcedChunkLedger>();
  // Set while the engine runs in the instance's own folder: its
  // server.properties is put back from the stash when the engine ends.
  std::optional<std::filesystem::path> live_instance_dir;
  instance::OperationMark mark;
  preview::EngineSlot slot;
  bool ended = false;
};

// What ensure reports.
struct WarmSessionStatus {
  std::uint16_t port = 0;
  bool is_ready = false;
  bool is_busy = false;
  friend bool operator==(const WarmSessionStatus&, const WarmSessionStatus&) = default;
};

// Starts an engine for the instance without waiting for it: in the seed's
// cache folder when the instance has a world, else in its own server folder
// (stopped and marked, settings stashed, port and address forced). Claims
// the instance's place in the engine table for the session's life. Under
// the Docker driver it refuses before anything else.
std::expected<WarmSession, preview::GenerationError> launch_warm_session(
    const preview::PreviewServices& services, const SessionClock& clock,
    const std::optional<std::vector<std::string>>& selected_mods, const std::string& instance_id,
    std::string_view seed);

// Ends the engine (stop sequence, up to `exit_wait`, then a kill), then
// gives back what the session held: the live server.properties (keeping
// only the seed), the operation mark and the engine slot. Idempotent.
void terminate_warm_session(WarmSession& session, const preview::PreviewServices& services,
                            std::chrono::milliseconds exit_wait);

}  // namespace dravik::server::services::preview_session
