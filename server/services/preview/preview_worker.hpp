#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/model/mod_loader_info.hpp"
#include "core/world/preview_image.hpp"
#include "server/services/preview/preview_generation.hpp"

namespace dravik::server::services::preview {

// Runs the engine once in work_dir: waits for readiness, sends the gamerules,
// forceloads the area square by square (each confirmed), then stops it and
// renders what it saved. Never fails; a missing or broken engine renders what
// exists. Blocking.
core::world::WorldPreviewResult run_preview_worker(const PreviewServices& services, EngineSlot& slot,
                                                   const std::filesystem::path& server_root,
                                                   const std::filesystem::path& work_dir,
                                                   std::string_view minecraft_version,
                                                   const std::optional<core::model::ModLoaderInfo>& loader,
                                                   const WorldPreviewRequest& request,
                                                   const ProgressCallback& progress);

}  // namespace dravik::server::services::preview
