#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::process {

// The game's message in a log line such as
//   [12:00:00] [Server thread/INFO]: Steve joined the game
//   [12:00:00] [Server thread/INFO] [minecraft/DedicatedServer]: Done (5.1s)! ...
//   [12:00:00] [main/INFO]: ...
// (the text after the prefix, not trimmed); none for any other line.
std::optional<std::string_view> extract_server_message(std::string_view line);

enum class PlayerEventKind { ready, joined, left };

struct PlayerEvent {
  PlayerEventKind kind;
  std::string name;  // empty for ready

  friend bool operator==(const PlayerEvent&, const PlayerEvent&) = default;
};

// Readiness ("Done (...)! For help, type ..."), joins (" joined the game")
// and leaves (" left the game", " lost connection:") in a raw console line.
// Chat and command feedback (messages starting with "<" or "[") never count.
std::optional<PlayerEvent> parse_player_event(std::string_view line);

// 1 to 16 ASCII letters, digits or "_".
bool is_valid_player_name(std::string_view name);

}  // namespace dravik::server::process
