/*
 * Holds the input rules and JSON shapes shared by the instance and legacy player routes. Names and
 * reasons are cleaned here before they are placed in a console line, and results of list reads and
 * commands are given their reply form here.
 */
#include "server/web/controllers/players/player_rules.hpp"

#include <algorithm>

#include "core/text/whitespace.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::routing;

namespace {

// Plain ASCII ranges keep the answer independent of the locale and refuse bytes of multi-byte
// characters.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

core::json::Result<PlayerActionRequest> read_player_action_request(const core::json::Node& node) {
  // All three members stay optional because the routes need different ones; each endpoint checks
  // for its own.
  PlayerActionRequest request;
  core::json::ObjectReader reader{"PlayerActionRequest", node};
  reader.optional("name", request.name);
  reader.optional("reason", request.reason);
  reader.optional("command", request.command);
  return reader.finish(request);
}

std::expected<std::string, ApiError> validate_player_name(std::string_view raw) {
  std::string name = core::text::trim(raw);
  // Measured after trimming, so " Player_1 " passes with 8 bytes. Accepted characters are one byte
  // each, so the byte limit is also the character limit, and no space or line break can reach the
  // console through a name.
  if (name.empty() || name.size() > kMaxPlayerNameBytes || !std::all_of(name.begin(), name.end(), is_name_character)) {
    return std::unexpected(ApiError::bad_request(std::string(kInvalidPlayerName)));
  }
  return name;
}

std::expected<std::string, ApiError> required_player_name(const std::optional<std::string>& raw) {
  if (!raw) return std::unexpected(ApiError::bad_request(std::string(kNameRequired)));
  return validate_player_name(*raw);
}

std::string sanitize_reason_text(const std::optional<std::string>& reason) {
  if (!reason) return {};
  std::string line = *reason;
  // A line break would end the console line early. "a\r\nb" becomes "a  b" with two spaces;
  // trimming comes last so that breaks at the ends vanish too.
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  return core::text::trim(line);
}

std::string reason_suffix(std::string_view cleaned_reason) {
  std::string suffix;
  if (cleaned_reason.empty()) return suffix;
  suffix.reserve(cleaned_reason.size() + 1);
  suffix.push_back(' ');
  suffix.append(cleaned_reason);
  return suffix;
}

nlohmann::json player_list_json(server::players::PlayerList list) {
  nlohmann::json result{{"players", std::move(list.entries)}};
  if (list.unreadable) result["error"] = std::move(*list.unreadable);
  return result;
}

nlohmann::json command_result_json(std::string_view command, bool sent, const std::optional<std::string>& error) {
  nlohmann::json result{{"command", command}, {"sent", sent}};
  if (error) result["error"] = *error;
  return result;
}

}  // namespace dravik::server::web::controllers::players
