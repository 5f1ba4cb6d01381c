#include "server/services/import/import_extraction.hpp"

namespace dravik::server::services {

std::expected<ImportAnalysis, ImportError> analyze_import_archive(const std::filesystem::path&,
                                                                  const std::filesystem::path&, std::size_t) {
  return std::unexpected(ImportError::io(std::make_error_code(std::errc::function_not_supported)));
}

}  // namespace dravik::server::services
