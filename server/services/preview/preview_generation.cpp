#include "server/services/preview/preview_generation.hpp"

namespace dravik::server::services::preview {

std::expected<core::world::WorldPreviewResult, GenerationError> generate_preview(const PreviewServices&, EngineSlot&,
                                                                                 const std::string&,
                                                                                 const WorldPreviewRequest&,
                                                                                 const ProgressCallback&) {
  return std::unexpected(GenerationError{GenerationError::Kind::failed, "not built"});
}

}  // namespace dravik::server::services::preview
