#include "server/services/import/import_service.hpp"

#include "server/services/import/import_extraction.hpp"

namespace dravik::server::services {

class ImportService::BusyMark {};

std::expected<std::shared_ptr<ImportService>, std::error_code> ImportService::create(
    const std::filesystem::path& data_dir, std::shared_ptr<instance::InstanceManager> instances,
    std::shared_ptr<BomStoreRegistry> bom_stores, ImportServiceOptions options) {
  auto staging = data_dir / ".staging";
  return std::shared_ptr<ImportService>(
      new ImportService(data_dir, staging, std::move(instances), std::move(bom_stores), options));
}

ImportService::ImportService(std::filesystem::path data_dir, std::filesystem::path staging_root,
                             std::shared_ptr<instance::InstanceManager> instances,
                             std::shared_ptr<BomStoreRegistry> bom_stores, ImportServiceOptions options)
    : data_dir_(std::move(data_dir)),
      staging_root_(std::move(staging_root)),
      instances_(std::move(instances)),
      bom_stores_(std::move(bom_stores)),
      options_(options) {}

std::expected<ImportAnalysis, ImportError> ImportService::analyze(const std::filesystem::path& upload) const {
  return analyze_import_archive(staging_root_, upload, options_.extraction_workers);
}

std::expected<ImportCommitResult, ImportError> ImportService::commit(const ImportCommitRequest& request) {
  return std::unexpected(ImportError::not_found("Import session not found or expired: " + request.import_id));
}

std::expected<bool, ImportError> ImportService::discard(std::string_view) { return false; }

std::size_t ImportService::expire_stale(std::chrono::system_clock::time_point) { return 0; }

}  // namespace dravik::server::services
