#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/strict_reader.hpp"

namespace dravik::server::web::controllers::launcher {

// What a launcher sends to wake a server: the address the player uses. Other
// members are ignored, null counts as absent, a member twice is refused.
struct WakeupRequest {
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> port;
};

core::json::Result<WakeupRequest> read_wakeup_request(const core::json::Node& node);

}  // namespace dravik::server::web::controllers::launcher
