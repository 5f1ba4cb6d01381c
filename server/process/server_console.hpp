#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/process/line_broadcast.hpp"
#include "server/process/player_tracker.hpp"
#include "server/process/tps_tracker.hpp"

namespace dravik::server::process {

// The single entry point for the text of one server's console: server output
// and the panel's own "[wrapper] " notices alike. Keeps the newest lines,
// publishes every line live, and feeds the player and tick trackers.
// Shared (std::shared_ptr) by the registry, the process tasks and the console
// sessions; all members are thread-safe.
class ServerConsole {
 public:
  static constexpr std::size_t kHistoryCapacity = 1000;
  static constexpr std::size_t kChannelCapacity = LineBroadcast::kDefaultCapacity;

  ServerConsole(std::shared_ptr<PlayerTracker> players, std::shared_ptr<TpsTracker> tps);
  ServerConsole(const ServerConsole&) = delete;
  ServerConsole& operator=(const ServerConsole&) = delete;

  // Parses the line for readiness, joins and leaves, then for tick readings;
  // a reading or query noise is dropped, anything else is stored (newest
  // kHistoryCapacity kept) and published. Never fails.
  void push_line(std::string line);

  // Sees every line published after the call.
  std::unique_ptr<LineSubscriber> subscribe();
  // The newest `limit` stored lines (all when fewer), oldest first.
  std::vector<std::string> recent_lines(std::size_t limit) const;
  // Empties the history; subscribers and trackers are untouched.
  void clear_history();

  PlayerTracker& players() const { return *players_; }
  TpsTracker& tps() const { return *tps_; }
  const std::shared_ptr<PlayerTracker>& players_handle() const { return players_; }
  const std::shared_ptr<TpsTracker>& tps_handle() const { return tps_; }

 private:
  const std::shared_ptr<PlayerTracker> players_;
  const std::shared_ptr<TpsTracker> tps_;
  LineBroadcast channel_{kChannelCapacity};

  mutable std::mutex history_mutex_;
  std::deque<std::string> history_;
};

// A console with fresh trackers. With `players_file` (players.json of an
// instance) the player history is loaded from and saved to it; without (the
// legacy single server) no history is kept. Cannot fail.
std::shared_ptr<ServerConsole> new_server_console(std::optional<std::filesystem::path> players_file);

}  // namespace dravik::server::process
