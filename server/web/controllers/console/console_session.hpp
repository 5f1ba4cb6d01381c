#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/web/http/websocket_upgrade.hpp"

namespace dravik::server::web::controllers::console {

using namespace dravik::server::web::http;

inline constexpr std::string_view kAuthPrefix = "AUTH ";
inline constexpr std::string_view kClearRequest = "__CLEAR__";
inline constexpr std::string_view kAuthFailedNotice =
    "[wrapper] Authentication failed or timed out — connection closed.";
inline constexpr std::string_view kLaggedNotice = "[wrapper] Console stream lagged; reconnecting...";
inline constexpr std::string_view kNoticePrefix = "[wrapper] ";

struct ConsoleSettings {
  // The first frame ("AUTH <token>") must arrive within this time.
  std::chrono::milliseconds auth_wait{5'000};
  // The token is checked again this often (and before every command), so a
  // logout or a removed account ends live sessions too.
  std::chrono::milliseconds token_recheck{60'000};
  // Lines of history sent to a new connection.
  std::size_t replay_lines = 500;
  // Lines forwarded from the live feed before queued notices get a turn.
  std::size_t batch_lines = 256;
  // A command is one line; nothing larger is taken from the client.
  std::size_t max_message_bytes = 64 * 1024;
};

// Runs one console connection until it ends: authentication by the first
// frame, the history replay, then live lines out and commands in. Audit
// lines name the authenticated user.
boost::asio::awaitable<void> run_console_session(WebSocketStream& socket, AppState state,
                                                 std::optional<std::string> instance_id, ConsoleSettings settings);

}  // namespace dravik::server::web::controllers::console
