/*
 * Holds the live state of one server's players and keeps their join history in a JSON file. Joins
 * and leaves change the online set and stamp the activity time; a join also updates the history,
 * copies it and saves the copy, so the disk is written without holding history_mutex_. Copies and
 * reloads draw rising numbers from history_generation_, and save compares them with
 * saved_generation_ to drop outdated copies. Since a reload takes history_mutex_ inside
 * save_mutex_, no code may take the two in the opposite order.
 */
#include "server/process/player_tracker.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_file.hpp"
#include "core/fs/bounded_read.hpp"
#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "core/time/epoch_millis.hpp"
#include "server/process/log_target.hpp"

namespace dravik::server::process {
namespace {

constexpr std::string_view kEntryRecordName = "PlayerHistoryEntry";
constexpr mode_t kPlayersFileMode = 0644;
// Ten thousand entries of a few hundred bytes each, with room to spare.
constexpr std::size_t kMaxHistoryFileBytes = 16 * 1024 * 1024;
// The file is read one entry at a time: a hand-edited history past the
// kept 10000 is still read and cut, one far past it is refused.
constexpr core::json::StreamLimits kHistoryLimits{10 * PlayerTracker::kMaxHistoryEntries, 64 * 1024};

bool newer_first(const PlayerHistoryEntry& a, const PlayerHistoryEntry& b) {
  if (a.last_joined != b.last_joined) return a.last_joined > b.last_joined;
  // Ties in a fixed order keep the file stable, duplicates of a hand-edited file included.
  return std::tie(a.name, a.first_joined, a.join_count) < std::tie(b.name, b.first_joined, b.join_count);
}

core::json::Result<PlayerHistoryEntry> read_entry(const core::json::Node& node) {
  PlayerHistoryEntry entry;
  core::json::ObjectReader reader{kEntryRecordName, node, core::json::Unknown::Skip,
                                  core::json::Form::ObjectOrArray};
  reader.required("name", entry.name);
  reader.required("firstJoined", entry.first_joined);
  reader.required("lastJoined", entry.last_joined);
  reader.required("joinCount", entry.join_count);
  return reader.finish(entry);
}

// Keeps the newest kMaxHistoryEntries by lastJoined; true when it removed any.
bool prune(std::map<std::string, PlayerHistoryEntry, std::less<>>& history) {
  if (history.size() <= PlayerTracker::kMaxHistoryEntries) return false;
  // The map is ordered by name, so the ages are sorted apart with their keys. Descending pairs put
  // the newest first and, at equal times, the greater key first. With 10002 entries, the last two
  // of by_age are erased.
  std::vector<std::pair<std::int64_t, std::string>> by_age;
  by_age.reserve(history.size());
  for (const auto& [key, entry] : history) by_age.emplace_back(entry.last_joined, key);
  std::ranges::sort(by_age, std::greater<>{});
  for (auto it = by_age.begin() + PlayerTracker::kMaxHistoryEntries; it != by_age.end(); ++it) {
    history.erase(it->second);
  }
  return true;
}

}  // namespace

std::vector<PlayerHistoryEntry> read_player_history(const std::filesystem::path& path) {
  auto warn = [&](const std::string& why) {
    core::log::logger(kLogTarget)->warn("Could not read player history {}, starting empty: {}", path.string(), why);
    return std::vector<PlayerHistoryEntry>{};
  };
  // Never through a link, never waiting on a FIFO, never more than a full history.
  auto text = core::fs::read_regular_file_no_follow(path, kMaxHistoryFileBytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::is_a_directory) return {};
    return warn(text.error().message());
  }
  auto entries = parse_player_history(std::move(*text));
  if (!entries) return warn(entries.error().message);
  return std::move(*entries);
}

core::json::Result<std::vector<PlayerHistoryEntry>> parse_player_history(std::string text) {
  return core::json::read_text_streamed<PlayerHistoryEntry>(std::move(text), kHistoryLimits, read_entry);
}

// Takes the list by value because it sorts its own copy; callers may pass entries in any order.
std::string serialize_player_history(std::vector<PlayerHistoryEntry> entries) {
  std::ranges::sort(entries, newer_first);
  auto array = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    array.push_back(nlohmann::ordered_json{{"name", entry.name},
                                           {"firstJoined", entry.first_joined},
                                           {"lastJoined", entry.last_joined},
                                           {"joinCount", entry.join_count}});
  }
  return core::json::to_pretty(array);
}

PlayerTracker::PlayerTracker(std::optional<std::filesystem::path> players_file, PlayerTrackerClock clock)
    : players_file_(std::move(players_file)), clock_(std::move(clock)) {
  reload_history();
}

void PlayerTracker::reload_history() {
  if (!players_file_) return;
  bool pruned = false;
  {
    // No save writes between the read and the swap, and the snapshots taken
    // before it are never written over the file just read.
    std::lock_guard save_lock(save_mutex_);
    std::map<std::string, PlayerHistoryEntry, std::less<>> loaded;
    for (auto& entry : read_player_history(*players_file_)) {
      if (core::text::trim(entry.name).empty()) continue;
      // Names that differ only in case share one key, and the later one in the file wins: "Bob"
      // followed by "bob" leaves "bob". std::move is only a cast here, so the key is still built
      // from an intact name.
      loaded.insert_or_assign(core::text::to_lower(entry.name), std::move(entry));
    }
    pruned = prune(loaded);
    std::lock_guard lock(history_mutex_);
    history_ = std::move(loaded);
    // The loaded history counts as saved. If the generation was 4, both numbers become 5, and a
    // copy numbered 4 that still waits for save_mutex_ is dropped by save.
    saved_generation_ = ++history_generation_;
  }
  // Runs after save_mutex_ is released, because save locks it again and the mutex is not
  // recursive. The new copy gets a higher generation than the reload, so save does not skip it
  // unless a later one is already written.
  if (pruned) {
    auto [snapshot, generation] = take_snapshot();
    save(std::move(snapshot), generation);
  }
}

std::shared_ptr<PlayerTracker> new_player_tracker(std::optional<std::filesystem::path> players_file,
                                                  PlayerTrackerClock clock) {
  return std::make_shared<PlayerTracker>(std::move(players_file), std::move(clock));
}

std::chrono::steady_clock::time_point PlayerTracker::now() const {
  return clock_.monotonic ? clock_.monotonic() : std::chrono::steady_clock::now();
}

std::int64_t PlayerTracker::now_millis() const {
  const std::int64_t millis =
      clock_.unix_millis ? clock_.unix_millis() : core::time::to_unix_millis(std::chrono::system_clock::now());
  return std::max<std::int64_t>(millis, 0);
}

void PlayerTracker::mark_ready() {
  {
    std::lock_guard lock(ready_mutex_);
    ready_ = true;
  }
  std::lock_guard lock(ready_at_mutex_);
  // Repeated calls keep the first instant; only reset makes room for a new one.
  if (!ready_at_) ready_at_ = now();
}

void PlayerTracker::mark_activity() {
  std::lock_guard lock(activity_mutex_);
  last_activity_ = now();
}

// A name that is already online leaves the set unchanged but still counts as another join in the
// history.
void PlayerTracker::player_joined(std::string_view name) {
  mark_activity();
  {
    std::lock_guard lock(online_mutex_);
    online_.emplace(name);
  }
  record_join(name);
}

void PlayerTracker::player_left(std::string_view name) {
  mark_activity();
  std::lock_guard lock(online_mutex_);
  // A name that is not online is ignored, though the activity time has moved all the same.
  if (auto found = online_.find(name); found != online_.end()) online_.erase(found);
}

// The fields are cleared one after another under their own locks, so a concurrent reader can find
// the online set empty while ready() still answers true.
void PlayerTracker::reset() {
  {
    std::lock_guard lock(online_mutex_);
    online_.clear();
  }
  {
    std::lock_guard lock(ready_mutex_);
    ready_ = false;
  }
  {
    std::lock_guard lock(ready_at_mutex_);
    ready_at_.reset();
  }
  std::lock_guard lock(activity_mutex_);
  last_activity_.reset();
}

void PlayerTracker::record_join(std::string_view name) {
  if (!players_file_) return;
  const std::int64_t now = now_millis();
  {
    std::lock_guard lock(history_mutex_);
    // Creates a zeroed entry on a first join. The reference must not be used after prune, which
    // may erase the entry behind it.
    PlayerHistoryEntry& entry = history_[core::text::to_lower(name)];
    // The stored spelling follows the latest join, while the key stays lower-cased.
    entry.name = std::string(name);
    // Zero marks an entry that has not joined yet. Joins at 1000 and 5000 give first_joined 1000,
    // last_joined 5000 and join_count 2.
    if (entry.last_joined == 0) entry.first_joined = now;
    entry.last_joined = now;
    entry.join_count += 1;
    prune(history_);
  }
  auto [snapshot, generation] = take_snapshot();
  save(std::move(snapshot), generation);
}

std::pair<PlayerTracker::Snapshot, std::uint64_t> PlayerTracker::take_snapshot() {
  std::lock_guard lock(history_mutex_);
  Snapshot snapshot;
  snapshot.reserve(history_.size());
  for (const auto& [key, entry] : history_) snapshot.push_back(entry);
  // Numbered under the same lock as the copy, so a higher generation never carries an older
  // history. Numbering it after unlocking would break the comparison in save.
  return {std::move(snapshot), ++history_generation_};
}

void PlayerTracker::save(Snapshot snapshot, std::uint64_t generation) {
  // Held through the disk write, so files are replaced in generation order. If copy 7 gets here
  // before copy 6, 7 is written and 6 is then skipped.
  std::lock_guard lock(save_mutex_);
  if (generation <= saved_generation_) return;  // a newer snapshot is already on disk
  const std::string text = serialize_player_history(std::move(snapshot));
  if (auto written = core::fs::write_file_atomic(*players_file_, text, kPlayersFileMode); !written) {
    core::log::logger(kLogTarget)
        ->warn("Could not persist player history to {}: {}", players_file_->string(), written.error().message());
    // saved_generation_ stays as it was and nothing is retried here. The history in memory is
    // kept, and the next join saves a full copy that includes this one's changes unless pruned.
    return;
  }
  saved_generation_ = generation;
}

std::vector<std::string> PlayerTracker::online_names() const {
  std::lock_guard lock(online_mutex_);
  return {online_.begin(), online_.end()};
}

std::size_t PlayerTracker::online_count() const {
  std::lock_guard lock(online_mutex_);
  return online_.size();
}

bool PlayerTracker::ready() const {
  std::lock_guard lock(ready_mutex_);
  return ready_;
}

std::optional<std::chrono::steady_clock::time_point> PlayerTracker::latest_activity() const {
  std::optional<std::chrono::steady_clock::time_point> ready_at;
  {
    std::lock_guard lock(ready_at_mutex_);
    ready_at = ready_at_;
  }
  std::optional<std::chrono::steady_clock::time_point> activity;
  {
    std::lock_guard lock(activity_mutex_);
    activity = last_activity_;
  }
  if (ready_at && activity) return std::max(*ready_at, *activity);
  // At most one of the two is set here; with neither, the empty activity is returned.
  return ready_at ? ready_at : activity;
}

std::vector<PlayerHistoryEntry> PlayerTracker::history() const {
  std::vector<PlayerHistoryEntry> entries;
  {
    std::lock_guard lock(history_mutex_);
    entries.reserve(history_.size());
    for (const auto& [key, entry] : history_) entries.push_back(entry);
  }
  // Sorted after the lock is released, so joins do not wait for it.
  std::ranges::sort(entries, newer_first);
  return entries;
}

}  // namespace dravik::server::process
