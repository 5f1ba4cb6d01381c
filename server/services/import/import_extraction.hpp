#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>

#include "server/services/import/import_analysis.hpp"
#include "server/services/import/import_error.hpp"

namespace dravik::server::services {

// Unpacks the ZIP at `upload` under the server-import limits into a fresh
// import folder in `staging_root`, flattens a single top-level folder and
// analyses what came out. Any failure removes the import folder before it
// answers; the upload is only read.
std::expected<ImportAnalysis, ImportError> analyze_import_archive(const std::filesystem::path& staging_root,
                                                                  const std::filesystem::path& upload,
                                                                  std::size_t extraction_workers);

}  // namespace dravik::server::services
