#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::players {

// The game's own player files in a server folder.
inline constexpr std::string_view kWhitelistFile = "whitelist.json";
inline constexpr std::string_view kOpsFile = "ops.json";
inline constexpr std::string_view kBannedPlayersFile = "banned-players.json";
inline constexpr std::string_view kUserCacheFile = "usercache.json";
inline constexpr std::string_view kDefaultBanReason = "Banned by an operator.";
// Ban lists of big servers run to megabytes; nothing the game writes is larger.
inline constexpr std::size_t kMaxPlayerFileBytes = 16 * 1024 * 1024;
// Real lists hold up to tens of thousands of entries of a few hundred bytes
// (the game keeps 1000 in its user cache). A list file is read one entry at
// a time and refused past these, so a read costs the file's text and what it
// keeps, whatever the file holds.
inline constexpr std::size_t kMaxPlayerListEntries = 50'000;
inline constexpr std::size_t kMaxPlayerListEntryBytes = 64 * 1024;

// The entries of a list file's text for display: each object of the array
// reduced to uuid and name (always, "" unless a string) and those of reason,
// source, created and expires it has ("" unless a string; of a member given
// twice the last); other elements are skipped. A value that is not an array
// gives an empty array; text that is not JSON gives the parser's message, a
// list past the limits above "it holds more than 50000 entries" or "an entry
// is longer than 65536 bytes".
std::expected<nlohmann::json, std::string> player_list_entries(std::string text);

// A list as displayed, and why it shows nothing when its file was unusable.
struct PlayerList {
  nlohmann::json entries = nlohmann::json::array();
  std::optional<std::string> unreadable;  // "Could not read <file name>: <reason>"
};

// The displayed list of `file_name` in `server_dir`: empty when the file is
// missing or not a regular file, and empty with `unreadable` (also logged as
// a warning) when it cannot be read or parsed or is refused: an empty list
// and a list that could not be read must not look alike.
PlayerList read_player_list(const std::filesystem::path& server_dir, std::string_view file_name);

// The UUID the user cache's text holds for `name` (letter case ignored in
// ASCII): the first object with that name and a string uuid. None when the
// text is not a JSON array within the limits above.
std::optional<std::string> user_cache_uuid(std::string text, std::string_view name);

// A list's text rewritten by an offline edit.
struct RewrittenList {
  std::string text;
  bool removed = false;     // an entry naming the player was left out
  std::size_t entries = 0;  // elements of the new list, `appended` included
};

// The list `text` without the entries naming `name` (objects matched as
// entry_names_player does, of a name given twice the last), every other
// element kept as the exact bytes it was written with, in order, and
// `appended` (an element's text) added last unless empty; compact between
// elements. Costs the text and the new one: the entries are never copied as
// values. Errors as player_list_entries gives them, and "it does not hold a
// JSON array".
std::expected<RewrittenList, std::string> list_without_player(std::string text, std::string_view name,
                                                              std::string_view appended = {});

// The UUID the game gives a player in offline mode: MD5 of
// "OfflinePlayer:<name>" as a version 3 UUID, in 8-4-4-4-12 lower-case hex.
std::string offline_player_uuid(std::string_view name);

// An entry (a JSON object) naming this player: same length, equal ignoring
// ASCII letter case.
bool entry_names_player(const nlohmann::json& entry, std::string_view name);

// The ban time the game writes: local time, "2024-05-01 13:45:00 +02:00".
std::string ban_timestamp(std::chrono::system_clock::time_point when);

struct OfflineEditError {
  enum class Kind {
    NeverJoined,   // online mode and no UUID known for the name
    File,          // a player file could not be read, parsed or written
    ListFull,      // the list would pass the limits it is read with
    EntryTooLong,  // the new entry alone would pass its limit
  };
  Kind kind = Kind::File;
  std::string message;
};

struct OfflineBan {
  std::string name;                   // validated, case kept
  std::optional<std::string> reason;  // none or blank: kDefaultBanReason
  std::string created;                // ban_timestamp()
  bool online_mode = true;            // the server checks accounts with Mojang
};

// Adds the ban to banned-players.json of a stopped server (dropping earlier
// bans of the name in any letter case); creates the folder when missing.
// A list file that cannot be read or parsed, holds no array or is past the
// limits above is left untouched and named in the error ("banned-players.json
// could not be used and was left unchanged: <reason>"). So is a list the
// ban would take past the limits above, which the panel could no longer
// read back or pardon from (ListFull, or EntryTooLong for an entry that is
// too long alone). Written atomically as list_without_player gives it: the
// new entry compact, members sorted.
std::expected<void, OfflineEditError> ban_player_offline(const std::filesystem::path& server_dir,
                                                         const OfflineBan& ban);

// Removes every ban of the name; true when one was removed and the file
// rewritten. No file: false, nothing created. Unreadable lists as above.
std::expected<bool, OfflineEditError> unban_player_offline(const std::filesystem::path& server_dir,
                                                           std::string_view name);

}  // namespace dravik::server::players
