#include "server/services/preview/preview_worker.hpp"

namespace dravik::server::services::preview {

core::world::WorldPreviewResult run_preview_worker(const PreviewServices&, EngineSlot&, const std::filesystem::path&,
                                                   const std::filesystem::path&, std::string_view,
                                                   const std::optional<core::model::ModLoaderInfo>&,
                                                   const WorldPreviewRequest&, const ProgressCallback&) {
  return {};
}

}  // namespace dravik::server::services::preview
