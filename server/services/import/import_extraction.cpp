#include "server/services/import/import_extraction.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/archive/archive_budget.hpp"
#include "core/archive/zip_extractor.hpp"
#include "core/archive/zip_reader.hpp"
#include "core/fs/confined_path.hpp"
#include "core/world/world_moves.hpp"
#include "server/services/import/import_staging.hpp"
#include "server/services/import/import_unpacked_analysis.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::archive::ArchiveError;

constexpr std::string_view kInvalidZip = "Invalid ZIP archive format: ";

// What the ZIP reader said, without the archive error's own prefix.
std::string reader_sentence(const ArchiveError& error) {
  return error.kind == ArchiveError::Kind::Malformed ? error.text : core::archive::fmt_archive_error(error);
}

// The only top-level entry of `folder` when it is a folder (never a link to one).
std::optional<fs::path> single_top_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  std::optional<fs::path> only;
  std::size_t count = 0;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (++count > 1) return std::nullopt;
    only = it->path().filename();
  }
  if (error || !only) return std::nullopt;
  if (!fs::is_directory(fs::symlink_status(folder / *only, error))) return std::nullopt;
  return only;
}

// Lifts the content of a single top-level folder into `unpacked`. Every step
// stays beneath the staging root; a failed step leaves `unpacked` as it is
// then, since the analysis reads whatever shape it has.
void flatten_single_folder(const fs::path& staging_root, const std::string& import_id) {
  const fs::path import_rel = import_id;
  const auto unpacked_rel = import_rel / kUnpackedFolderName;
  const auto only = single_top_folder(staging_root / unpacked_rel);
  if (!only) return;
  const auto flatten_rel = import_rel / kFlattenFolderName;
  if (!core::fs::rename_beneath(staging_root, unpacked_rel / *only, flatten_rel, core::fs::WriteDisposition::CreateNew)) {
    return;
  }
  (void)core::world::move_dir_recursive(staging_root, staging_root / flatten_rel, staging_root / unpacked_rel);
  (void)core::fs::remove_beneath(staging_root, flatten_rel);
}

std::expected<void, ImportError> extract_upload(const fs::path& upload, const fs::path& unpacked,
                                                std::size_t workers) {
  // Non-blocking open: an upload path that names a FIFO must not hang the worker.
  core::fs::OwnedFd fd(::open(upload.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(ImportError::io(std::error_code(errno, std::system_category())));
  auto budget = core::archive::ArchiveBudget::for_server_import();
  auto reader = core::archive::ZipReader::open(std::move(fd), upload.native());
  if (!reader) {
    return std::unexpected(
        ImportError::archive(ArchiveError::malformed(std::string(kInvalidZip) + reader_sentence(reader.error()))));
  }
  const core::archive::LinkPolicy links{.action = core::archive::LinkPolicy::Action::WriteAsPlainFile, .refusal = {}};
  auto extracted = core::archive::extract_zip(*reader, unpacked, budget, links, {.workers = workers});
  if (!extracted) return std::unexpected(ImportError::archive(extracted.error()));
  return {};
}

}  // namespace

std::expected<ImportAnalysis, ImportError> analyze_import_archive(const std::filesystem::path& staging_root,
                                                                  const std::filesystem::path& upload,
                                                                  std::size_t extraction_workers) {
  const auto import_id = draw_import_id();
  const auto import_folder = staging_root / import_id;
  const auto unpacked = import_folder / kUnpackedFolderName;
  std::error_code error;
  fs::create_directories(unpacked, error);
  if (error) return std::unexpected(ImportError::io(error));

  auto extracted = extract_upload(upload, unpacked, extraction_workers);
  if (!extracted) {
    // The id never leaves with an error, so nothing may stay behind under it.
    (void)core::fs::remove_beneath(staging_root, import_id);
    return std::unexpected(std::move(extracted.error()));
  }
  flatten_single_folder(staging_root, import_id);
  return analyze_unpacked_server(import_id, unpacked);
}

}  // namespace dravik::server::services
