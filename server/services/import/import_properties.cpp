#include "server/services/import/import_properties.hpp"

namespace dravik::server::services {

std::expected<std::map<std::string, std::string>, std::error_code> parse_properties_file(
    const std::filesystem::path&) {
  return std::map<std::string, std::string>{};
}

}  // namespace dravik::server::services
