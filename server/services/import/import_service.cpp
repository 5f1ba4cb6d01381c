/*
 * Looks after the staging folder: creates it at start-up, has uploads unpacked into it, and
 * removes import folders on request or by age. Both removals first require the name to be an
 * import id and then hold that id's busy mark until the folder is gone. The mutex guards only the
 * set of busy ids, not the file work, so operations on different ids can overlap. What is pending
 * is read from the disk each time, not from memory.
 */
#include "server/services/import/import_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "server/services/import/import_extraction.hpp"
#include "server/services/import/import_staging.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

Clock::time_point time_of(std::int64_t seconds, std::uint32_t nanoseconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanoseconds)));
}

// When the folder `name` in `staging` was made: its birth time where the
// file system keeps one, else its last change of content. None for anything
// but a real folder (a link is never followed).
std::optional<Clock::time_point> folder_created_at(const fs::path& staging, const std::string& name) {
  struct statx info {};
  const fs::path path = staging / name;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &info) != 0) {
    return std::nullopt;
  }
  // statx can succeed without filling every field it was asked for, so the mask is checked before
  // a field is used.
  if ((info.stx_mask & STATX_TYPE) == 0 || !S_ISDIR(info.stx_mode)) return std::nullopt;
  if ((info.stx_mask & STATX_BTIME) != 0) return time_of(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
  return time_of(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
}

}  // namespace

// The moved-from guard loses its owner, so its destructor does nothing and the id is released
// once, by the new guard.
ImportService::BusyMark::BusyMark(BusyMark&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)) {}

// Takes the busy mutex itself, so a guard must not be destroyed by code that already holds it. The
// owner is a raw pointer and has to outlive the guard.
ImportService::BusyMark::~BusyMark() {
  if (!owner_) return;
  std::lock_guard lock(owner_->busy_mutex_);
  owner_->busy_.erase(id_);
}

std::expected<std::shared_ptr<ImportService>, std::error_code> ImportService::create(
    const std::filesystem::path& data_dir, std::shared_ptr<instance::InstanceManager> instances,
    std::shared_ptr<BomStoreRegistry> bom_stores, ImportServiceOptions options) {
  std::error_code ec;
  fs::create_directories(data_dir / kStagingFolderName, ec);
  // The second look at `ec` keeps an error from is_directory itself from being overwritten with
  // not_a_directory.
  if (!ec && !fs::is_directory(data_dir / kStagingFolderName, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  // One spelling of the data directory, so paths built from it compare as components.
  const fs::path root = ec ? fs::path() : fs::canonical(data_dir, ec);
  // Covers all the steps above: once one has failed, the later ones are skipped and its error is
  // still in `ec`.
  if (ec) return std::unexpected(ec);
  return std::shared_ptr<ImportService>(new ImportService(root, root / kStagingFolderName, std::move(instances),
                                                          std::move(bom_stores), std::move(options)));
}

ImportService::ImportService(std::filesystem::path data_dir, std::filesystem::path staging_root,
                             std::shared_ptr<instance::InstanceManager> instances,
                             std::shared_ptr<BomStoreRegistry> bom_stores, ImportServiceOptions options)
    : data_dir_(std::move(data_dir)),
      staging_root_(std::move(staging_root)),
      instances_(std::move(instances)),
      bom_stores_(std::move(bom_stores)),
      options_(std::move(options)) {}

std::optional<ImportService::BusyMark> ImportService::mark_busy(std::string_view import_id) {
  std::lock_guard lock(busy_mutex_);
  // Test and insert are one step under the lock, so of two threads asking for the same id just one
  // gets the mark.
  if (!busy_.emplace(import_id).second) return std::nullopt;
  return std::optional<BusyMark>(std::in_place, this, std::string(import_id));
}

ImportError ImportService::busy_error(std::string_view import_id) {
  return ImportError::conflict(fmt::format("Import {} is being committed", import_id));
}

std::expected<ImportAnalysis, ImportError> ImportService::analyze(const std::filesystem::path& upload) const {
  // hardware_concurrency may answer 0 when the count is unknown, hence the floor of one worker.
  const std::size_t workers = options_.extraction_workers != 0
                                  ? options_.extraction_workers
                                  : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return analyze_import_archive(staging_root_, upload, workers);
}

std::expected<bool, ImportError> ImportService::discard(std::string_view import_id) {
  // Comes before the text is used as a path, so anything that is not an import id counts as no
  // import.
  if (!is_import_id(import_id)) return false;
  // Taken before the folder is looked at and held until return, so no other holder of the mark can
  // change the folder between the check and the removal.
  auto mark = mark_busy(import_id);
  if (!mark) return std::unexpected(busy_error(import_id));
  const auto info = core::fs::lstat_beneath(staging_root_, import_id);
  // A link or a plain file under that name also counts as no import and is left alone.
  if (!info || !S_ISDIR(info->st_mode)) return false;
  if (auto removed = core::fs::remove_beneath(staging_root_, import_id); !removed) {
    return std::unexpected(ImportError::io(removed.error().message));
  }
  return true;
}

std::size_t ImportService::expire_stale(std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::vector<std::string> names;
  // Names are collected first, so nothing is removed from the directory while it is being listed.
  // A listing error ends the loop, and the names found so far are still handled.
  for (fs::directory_iterator it(staging_root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_import_id(name)) names.push_back(std::move(name));
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    const auto created = folder_created_at(staging_root_, name);
    // A folder exactly 24 hours old stays and goes only once it is older. One dated after `now`
    // has a negative age and stays too.
    if (!created || now - *created <= kImportFolderLifetime) continue;
    // Lives to the end of this pass of the loop, so the id is free again before the next name.
    const auto mark = mark_busy(name);
    if (!mark) continue;
    if (auto gone = core::fs::remove_beneath(staging_root_, name); !gone) {
      core::log::logger(kImportLogTarget)->warn("Could not remove expired import {}: {}", name, gone.error().message);
      // One folder that cannot be removed is not counted and does not stop the others; it stays
      // for a later call.
      continue;
    }
    core::log::logger(kImportLogTarget)->info("Removed expired import {}", name);
    ++removed;
  }
  return removed;
}

}  // namespace dravik::server::services
