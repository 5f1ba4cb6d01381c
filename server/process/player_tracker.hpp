#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

#include "core/json/error.hpp"

namespace dravik::server::process {

// One element of players.json; JSON keys name, firstJoined, lastJoined,
// joinCount in that order. Times are milliseconds since the Unix epoch.
struct PlayerHistoryEntry {
  std::string name;
  std::int64_t first_joined = 0;
  std::int64_t last_joined = 0;
  std::uint32_t join_count = 0;

  friend bool operator==(const PlayerHistoryEntry&, const PlayerHistoryEntry&) = default;
};

// Injectable time sources; empty members mean the system clocks.
struct PlayerTrackerClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic{};
  std::function<std::int64_t()> unix_millis{};  // 0 before the epoch
};

// What the panel knows about the players of one server: who is online, whether
// the server finished starting, when something last happened, and (with a
// players file) the persistent history of everybody who ever joined.
// Thread-safe; every field has its own lock and no call holds two at once,
// except reload_history, which takes the history lock inside the save lock.
class PlayerTracker {
 public:
  static constexpr std::size_t kMaxHistoryEntries = 10000;

  // Loads the history from `players_file` when given (a missing file is an
  // empty history; an unreadable one is logged and starts empty), cuts it to
  // the newest kMaxHistoryEntries and rewrites the file when that removed
  // anything. Never fails.
  explicit PlayerTracker(std::optional<std::filesystem::path> players_file,
                         PlayerTrackerClock clock = {});
  PlayerTracker(const PlayerTracker&) = delete;
  PlayerTracker& operator=(const PlayerTracker&) = delete;

  // Console events. Names are kept exactly as written (case-sensitive online
  // set); the history is keyed by the ASCII-lower-cased name.
  void mark_ready();
  void player_joined(std::string_view name);
  void player_left(std::string_view name);
  // An explicit activity stamp (the registry's touch).
  void mark_activity();
  // End of a server run: online set, readiness and both instants cleared;
  // the history and players.json stay.
  void reset();
  // Replaces the history with players.json as it is on disk now (after a
  // backup restore put an older file in place), so the next join writes on
  // top of that one. Read and cut as at construction; nothing without a
  // players file.
  void reload_history();

  std::vector<std::string> online_names() const;  // ascending byte order
  std::size_t online_count() const;
  bool ready() const;
  // The later of the first readiness since the last reset and the last
  // activity; none when neither happened.
  std::optional<std::chrono::steady_clock::time_point> latest_activity() const;
  // A copy of the history, newest lastJoined first.
  std::vector<PlayerHistoryEntry> history() const;
  const std::optional<std::filesystem::path>& players_file() const { return players_file_; }

 private:
  using Snapshot = std::vector<PlayerHistoryEntry>;

  void record_join(std::string_view name);
  // Copies the history under its lock and tags the copy with a generation.
  std::pair<Snapshot, std::uint64_t> take_snapshot();
  // Writes under save_mutex_ only; a snapshot older than the last one written
  // is skipped, so concurrent saves can never leave an older file behind.
  void save(Snapshot snapshot, std::uint64_t generation);
  std::chrono::steady_clock::time_point now() const;
  std::int64_t now_millis() const;

  const std::optional<std::filesystem::path> players_file_;
  const PlayerTrackerClock clock_;

  mutable std::mutex online_mutex_;
  std::set<std::string, std::less<>> online_;

  mutable std::mutex ready_mutex_;
  bool ready_ = false;
  mutable std::mutex ready_at_mutex_;
  std::optional<std::chrono::steady_clock::time_point> ready_at_;
  mutable std::mutex activity_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_activity_;

  mutable std::mutex history_mutex_;
  std::map<std::string, PlayerHistoryEntry, std::less<>> history_;
  std::uint64_t history_generation_ = 0;

  std::mutex save_mutex_;
  std::uint64_t saved_generation_ = 0;
};

std::shared_ptr<PlayerTracker> new_player_tracker(std::optional<std::filesystem::path> players_file,
                                                  PlayerTrackerClock clock = {});

// players.json as stored: entries as objects (all four keys required, others
// ignored, a repeated key refused) or as four-element arrays in key order.
// A file that does not exist or is not a regular file gives an empty list
// silently; any other failure logs a warning and gives an empty list.
std::vector<PlayerHistoryEntry> read_player_history(const std::filesystem::path& path);
// The text of players.json read the same way; errors carry line and column.
// It is read one entry at a time and refused past 100000 entries ("it holds
// more than 100000 entries") or an entry over 64 KiB.
core::json::Result<std::vector<PlayerHistoryEntry>> parse_player_history(std::string text);

// The players.json text: sorted by lastJoined, newest first, pretty-printed
// with two-space indentation, no trailing newline; "[]" when empty.
std::string serialize_player_history(std::vector<PlayerHistoryEntry> entries);

}  // namespace dravik::server::process
