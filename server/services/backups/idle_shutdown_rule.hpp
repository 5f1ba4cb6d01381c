#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace dravik::server::services {

// The quiet period before an empty server is stopped: 0 and 1 both mean one
// minute, anything above an hour means an hour.
constexpr std::chrono::seconds idle_threshold_seconds(std::uint32_t minutes) {
  if (minutes == 0) return std::chrono::seconds(60);
  return std::chrono::minutes(std::min<std::uint32_t>(minutes, 60));
}

}  // namespace dravik::server::services
