#include "server/services/preview/engine_command.hpp"

namespace dravik::server::services::preview {

std::optional<EngineCommand> build_engine_command(const process::ServerInstaller&, const std::filesystem::path&,
                                                  const std::filesystem::path&, std::string_view,
                                                  const std::optional<core::model::ModLoaderInfo>&) {
  return std::nullopt;
}

std::uint16_t find_free_local_port() { return kFallbackEnginePort; }

}  // namespace dravik::server::services::preview
