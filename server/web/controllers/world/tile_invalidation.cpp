/*
 * Removes the tile images of given regions from an instance's tile cache. The subfolders are
 * listed once, before the loop, and each region's file name is then tried in the cache folder
 * itself and in each listed subfolder. Results of the removals are dropped, so a tile that was
 * never drawn does not stop the rest.
 */
#include "server/web/controllers/world/tile_invalidation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/fs/confined_path.hpp"

namespace dravik::server::web::controllers::world {
namespace {

namespace stdfs = std::filesystem;

stdfs::path tiles_rel() { return stdfs::path(".cache") / "world-tiles"; }

// The names of the real folders in the tile cache (no links).
std::vector<std::string> seed_folders(const stdfs::path& instance_dir) {
  std::vector<std::string> names;
  auto folder = core::fs::open_directory_beneath(instance_dir, tiles_rel());
  if (!folder) return names;
  const int fd = folder->release();
  // On success the listing owns the descriptor and closedir closes it; on failure it is still ours
  // and is closed by hand.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

void delete_region_tiles(const stdfs::path& instance_dir, std::span<const RegionCoord> regions) {
  if (regions.empty()) return;
  const auto folders = seed_folders(instance_dir);
  for (const auto& region : regions) {
    // Region 2, -1 gives r.2.-1.png; with three subfolders that means four removals.
    const std::string name = fmt::format("r.{}.{}.png", region.rx, region.rz);
    (void)core::fs::remove_beneath(instance_dir, tiles_rel() / name);
    for (const auto& folder : folders) (void)core::fs::remove_beneath(instance_dir, tiles_rel() / folder / name);
  }
}

}  // namespace dravik::server::web::controllers::world
