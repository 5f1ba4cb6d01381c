/*
 * Gives the session code one logger under a fixed target name, so callers need not repeat the
 * string.
 */
#pragma once

#include <memory>
#include <string_view>

#include "core/log/logging.hpp"

namespace dravik::server::services::preview_session {

inline constexpr std::string_view kSessionLogTarget = "dravik_server::services::preview_session";

inline std::shared_ptr<spdlog::logger> session_log() { return core::log::logger(kSessionLogTarget); }

}  // namespace dravik::server::services::preview_session
