#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/instance_config.hpp"

namespace dravik::server::web::views {

// What the registry knows of an instance beyond its record, gathered by the
// caller: running (its process runs), booted (the server printed its ready
// line), the online names in the order the view shows them, the idle
// countdown, and the reason of a stop in progress (stopping exactly when set).
struct InstanceLiveState {
  bool running = false;
  bool booted = false;
  std::uint64_t player_count = 0;
  std::vector<std::string> online_players;
  std::optional<std::uint64_t> idle_remaining_seconds;
  bool stopping = false;
  std::optional<std::string> stopping_reason;
  // A start is in progress (installing the software, then launching); the
  // client keeps the instance busy and offers no second start meanwhile.
  bool starting = false;
  bool installing = false;
  // Why the instance's own game port could not be listened on, if it could not.
  std::optional<std::string> port_error;
  // The last run ended by itself with an error (RunInfo::crashed).
  bool crashed = false;
  // The long operation holding the instance ("backup", "restore", "clone",
  // ...), during which start, stop and restart are refused as busy.
  std::optional<std::string> operation;
  // The sentence of the last start that failed, until another start begins.
  std::optional<std::string> start_error;
};

// The instance object the admin client shows: the record's settings under
// their camelCase names, then the live state and what follows from it
// (booting, wakeable, crashed: stopped after a crash and no start failed
// since), the start in progress (starting, installing), the operation
// holding it (operation), the last failed start (startError) and a failed
// game-port listener (portError). `subdomain` and the loader's jar URL are never shown;
// an instance without a loader shows {"type":"vanilla","version":""}.
// Members in byte order; absent values are null, never left out.
nlohmann::json render_instance(const core::model::InstanceConfig& config, InstanceLiveState live);

}  // namespace dravik::server::web::views
