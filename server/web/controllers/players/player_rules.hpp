#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/object_reader.hpp"
#include "server/players/player_files.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kInvalidPlayerName =
    "Invalid player username. Must be 1-16 characters and contain only letters, numbers, and underscores.";
inline constexpr std::string_view kNameRequired = "name is required";
inline constexpr std::string_view kCommandRequired = "command is required";
inline constexpr std::size_t kMaxPlayerNameBytes = 16;

// The console lines of player administration; the name goes first, the
// reason suffix (see reason_suffix) second.
inline constexpr std::string_view kWhitelistAddCommand = "whitelist add {}";
inline constexpr std::string_view kWhitelistRemoveCommand = "whitelist remove {}";
inline constexpr std::string_view kOpCommand = "op {}";
inline constexpr std::string_view kDeopCommand = "deop {}";
inline constexpr std::string_view kBanCommand = "ban {}{}";
inline constexpr std::string_view kPardonCommand = "pardon {}";
inline constexpr std::string_view kKickCommand = "kick {}{}";

// The body of the player POST routes; members besides these are ignored.
struct PlayerActionRequest {
  std::optional<std::string> name;
  std::optional<std::string> reason;
  std::optional<std::string> command;
};
core::json::Result<PlayerActionRequest> read_player_action_request(const core::json::Node& node);

// The trimmed name when it is 1-16 ASCII letters, digits or underscores;
// else 400 with kInvalidPlayerName.
std::expected<std::string, ApiError> validate_player_name(std::string_view raw);
// An absent name is 400 "name is required", then the rule above.
std::expected<std::string, ApiError> required_player_name(const std::optional<std::string>& raw);

// One trimmed line: CR and LF each become a space. Absent gives "".
std::string sanitize_reason_text(const std::optional<std::string>& reason);
// " <reason>" for a non-empty cleaned reason, else "".
std::string reason_suffix(std::string_view cleaned_reason);

// {"error" (only when the file could not be read), "players"}: a list
// that could not be read says why rather than showing as empty.
nlohmann::json player_list_json(server::players::PlayerList list);

// {"command", "error" (only when not sent), "sent"}.
nlohmann::json command_result_json(std::string_view command, bool sent,
                                   const std::optional<std::string>& error = std::nullopt);

}  // namespace dravik::server::web::controllers::players
