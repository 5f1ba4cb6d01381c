#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/world/preview_image.hpp"
#include "server/config/server_config.hpp"
#include "server/process/properties_locks.hpp"
#include "server/process/server_installer.hpp"
#include "server/services/preview/engine_table.hpp"
#include "server/services/preview/preview_progress.hpp"
#include "server/services/preview/preview_request.hpp"

namespace dravik::server::instance {
class InstanceManager;
}

namespace dravik::server::services::preview {

// How long an engine may take; tests shorten them.
struct EngineTimings {
  std::chrono::milliseconds run_deadline{std::chrono::seconds(120)};
  std::chrono::milliseconds idle_tick{100};
  std::chrono::milliseconds exit_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds confirm_wait{std::chrono::seconds(30)};  // per forceload square
};

// What a generation needs of the panel, built once at start-up.
struct PreviewServices {
  std::shared_ptr<instance::InstanceManager> instances;  // folders, running check, operation marks
  std::shared_ptr<process::ServerInstaller> installer;
  std::shared_ptr<process::PropertiesLocks> properties_locks;
  std::shared_ptr<EngineTable> engines;
  std::filesystem::path installers_cache_dir;
  // Where the instances' servers run, as start-up chose. An engine runs the
  // server folder's own jar and argument files on the host; under the Docker
  // driver that folder is the container's to write, so no engine starts.
  config::ExecutionDriverKind execution_driver = config::ExecutionDriverKind::native;
  EngineTimings timings;
};

struct GenerationError {
  enum class Kind {
    failed,        // 500: the sentence says why
    conflict,      // 409: the instance runs, or another operation holds it
    unavailable,   // 503: no engine may start now
  };
  Kind kind = Kind::failed;
  std::string message;
};

// One seed preview of an instance: renders from existing terrain when the
// area is there, else installs the server software if needed, runs one
// headless engine (in the live folder of a world-less instance, else in the
// seed's cache folder) and renders what it generated; under the Docker
// driver it refuses where an engine would start. Blocking: callers run it
// off the event loop. The slot must have been claimed for `instance_id`.
std::expected<core::world::WorldPreviewResult, GenerationError> generate_preview(
    const PreviewServices& services, EngineSlot& slot, const std::string& instance_id,
    const WorldPreviewRequest& request, const ProgressCallback& progress);

}  // namespace dravik::server::services::preview
