#pragma once

#include <chrono>

namespace dravik::server::services::live_map {

// The waits of live map generation on an instance's own server, as
// parameters so tests move a clock instead of sleeping.
struct LiveMapTimings {
  // From a generate-area call's last command to "save-all flush".
  std::chrono::milliseconds flush_delay{2500};
  // From the flush to releasing the call's forced chunks.
  std::chrono::milliseconds release_delay{3000};
  // From a world-seed reset's reply to starting the server again.
  std::chrono::milliseconds reset_restart_delay{500};
};

}  // namespace dravik::server::services::live_map
