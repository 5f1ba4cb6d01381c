/*
 * Gives the pack services one log target, whose logger is fetched from the logging core on each
 * call.
 */
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "core/log/logging.hpp"

namespace dravik::server::services {

// Where the pack services log.
inline constexpr std::string_view kPacksLogTarget = "dravik_server::services::packs";

inline std::shared_ptr<spdlog::logger> packs_log() { return core::log::logger(kPacksLogTarget); }

}  // namespace dravik::server::services
