#include "server/services/preview/engine_properties.hpp"

namespace dravik::server::services::preview {

std::expected<void, std::string> write_engine_properties(process::PropertiesLocks&, const std::filesystem::path&,
                                                         std::string_view, std::uint16_t) {
  return std::unexpected(std::string("not built"));
}

std::expected<void, std::string> restore_server_port(process::PropertiesLocks&, const std::filesystem::path&,
                                                     std::uint16_t) {
  return std::unexpected(std::string("not built"));
}

std::expected<void, std::string> stash_live_properties(process::PropertiesLocks&, const std::filesystem::path&,
                                                       const std::filesystem::path&, std::string_view) {
  return std::unexpected(std::string("not built"));
}

std::expected<void, std::string> restore_live_properties(process::PropertiesLocks&, const std::filesystem::path&) {
  return std::unexpected(std::string("not built"));
}

void restore_stashed_properties(process::PropertiesLocks&, const std::filesystem::path&) {}

}  // namespace dravik::server::services::preview
