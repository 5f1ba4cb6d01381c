/*
 * Gives the mod services one shared logger, looked up under a single target name so their lines
 * stay together.
 */
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "core/log/logging.hpp"

namespace dravik::server::services {

// Where the mod services log.
inline constexpr std::string_view kModsLogTarget = "dravik_server::services::mods";

inline std::shared_ptr<spdlog::logger> mods_log() { return core::log::logger(kModsLogTarget); }

}  // namespace dravik::server::services
