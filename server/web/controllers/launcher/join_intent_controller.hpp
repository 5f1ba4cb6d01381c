#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/strict_reader.hpp"
#include "server/app_state.hpp"
#include "server/web/http/http_message.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

inline constexpr std::string_view kJoinIntentNeedsPlayer = "username or uuid is required";
inline constexpr std::string_view kJoinTicketStoreFull = "Join ticket store is full; try again in a minute";
inline constexpr std::string_view kJoinIntentBadUsername =
    "username must be a player name: 1 to 16 letters, digits or underscores";
inline constexpr std::string_view kJoinIntentBadUuid = "uuid must be a UUID: 32 hex digits, with or without dashes";
inline constexpr std::string_view kJoinTicketShareUsed =
    "This address holds too many join tickets; try again in a few minutes";

// The launcher's notice that a player is about to join. Absent and null
// members are "not given"; unknown members are skipped.
struct JoinIntentRequest {
  std::optional<std::string> username;
  std::optional<std::string> uuid;
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> port;
};

core::json::Result<JoinIntentRequest> read_join_intent_request(const core::json::Node& node);

// POST /api/join-intent, a whole request: issues the player's join
// tickets, records the intent on the instance the body names and wakes it
// when it sleeps after an idle stop. Path parameters are not read.
boost::asio::awaitable<Response> join_intent_handler(AppState state, Request request, ConnectionInfo connection);

}  // namespace dravik::server::web::controllers::launcher
