/*
 * Answers region tiles by a quick way and a full way. The quick one tries the usual layouts of the
 * instance's own world and gives up with nothing as soon as more work is needed. The full one
 * searches for the region file, returns the stored tile when it is fresh, and otherwise renders
 * from the region file it already holds open and stores the result. Both judge freshness by
 * comparing modification times, so a stored tile stops counting once its region file is written
 * later than the tile.
 */
#include "server/web/controllers/world/tile_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/world/region_tile.hpp"
#include "server/services/preview/engine_files.hpp"
#include "server/services/preview/engine_site.hpp"
#include "server/services/preview/region_dir_search.hpp"
#include "server/services/preview/seed_folder.hpp"
#include "server/web/controllers/world/tile_files.hpp"
#include "server/web/controllers/world/world_log.hpp"

namespace dravik::server::web::controllers::world {
namespace {

namespace fs = std::filesystem;
namespace preview = services::preview;

const fs::path kSeedWorlds = fs::path(".cache") / "world-seeds";
const fs::path kTileCache = fs::path(".cache") / "world-tiles";

// Where a region was found: its open file, and the tile folder of that world.
struct FoundRegion {
  // Used for the log line only; rendering reads through the open file.
  fs::path region_dir;
  OpenedFile file;
  fs::path tile_dir_rel;  // beneath the instance folder
};

// The region file in the world whose region folder `search` finds, opened
// without following links from the instance folder.
std::optional<FoundRegion> open_in(const fs::path& instance_dir, const std::optional<fs::path>& region_dir,
                                   const std::string& file_name, fs::path tile_dir_rel) {
  if (!region_dir) return std::nullopt;
  // The opener starts at the instance folder, so the found path is made relative to it, by text
  // alone. With instance /i/a, the folder /i/a/world/region becomes world/region, while
  // /i/b/region becomes ../b/region and counts as not found, since it lies outside.
  const fs::path rel = region_dir->lexically_relative(instance_dir);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  auto opened = open_regular_no_links(instance_dir, rel / file_name);
  if (!opened) return std::nullopt;
  return FoundRegion{*region_dir, std::move(*opened), std::move(tile_dir_rel)};
}

// The own world wins whenever it holds the region file, even if the query names a seed. The seed
// world is tried not only when the own world has no region folder, but also when just this one
// region is absent from it.
std::optional<FoundRegion> find_region(const fs::path& instance_dir, const TileQuery& query,
                                       const std::string& file_name) {
  const fs::path server_root = preview::server_root_of(instance_dir);
  if (auto own = open_in(instance_dir, preview::find_region_dir(instance_dir, server_root), file_name, kTileCache)) {
    return own;
  }
  // The same folder name leads to the seed world and to its tiles, which keeps a tile tied to the
  // world it was drawn from.
  const std::string folder =
      preview::seed_folder_name(query.seed ? *query.seed : preview::active_seed(instance_dir, server_root));
  const fs::path seed_dir = instance_dir / kSeedWorlds / folder;
  return open_in(instance_dir, preview::find_region_dir(seed_dir, seed_dir), file_name, kTileCache / folder);
}

// Equal times count as fresh.
bool not_older(const struct stat& tile, const struct stat& region) {
  // Nanoseconds matter only within the same second: a tile at 100 s 5 ns is older than a region at
  // 100 s 9 ns, one at 101 s 0 ns is not.
  if (tile.st_mtim.tv_sec != region.st_mtim.tv_sec) return tile.st_mtim.tv_sec > region.st_mtim.tv_sec;
  return tile.st_mtim.tv_nsec >= region.st_mtim.tv_nsec;
}

// The tile kept for `found`, when it is not older than the region.
std::optional<TileOutcome> fresh_cached_tile(const fs::path& instance_dir, const FoundRegion& found,
                                             const std::string& tile_name) {
  auto tile = open_regular_no_links(instance_dir, found.tile_dir_rel / tile_name);
  // An absent tile, one that cannot be opened and a stale one look alike to the caller, which then
  // renders.
  if (!tile || !not_older(tile->info, found.file.info)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(tile->info.st_size);
  return TileOutcome{TileOutcome::Kind::cached, std::move(tile->fd), size, {}};
}

// The instance's folder, when the id is valid and it is a folder itself: a
// link standing there in place of one could lead anywhere.
std::optional<fs::path> real_instance_folder(const fs::path& instances_dir, std::string_view id) {
  auto folder = core::model::instance_folder(instances_dir, id);
  struct stat own {};
  if (!folder || ::lstat(folder->c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return std::nullopt;
  return folder;
}

}  // namespace

// The query's seed is not looked at, because the full way also tries the own world first whatever
// the seed.
std::optional<TileOutcome> cached_own_world_tile(const fs::path& instances_dir, std::string_view id,
                                                 const TileQuery& query) {
  if (query.force) return std::nullopt;
  const auto instance_dir = core::model::instance_folder(instances_dir, id);
  if (!instance_dir) return std::nullopt;
  // O_PATH suffices as a starting point for the lookups below. O_NOFOLLOW refuses a link in the
  // instance folder's place, as lstat does in real_instance_folder.
  const core::fs::OwnedFd instance(::open(instance_dir->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!instance.valid()) return std::nullopt;
  // As preview::server_root_of: the server folder counts wherever a link leads.
  struct stat server {};
  const bool server_root_is_server = ::fstatat(instance.get(), "server", &server, 0) == 0;
  const std::string region_name = fmt::format("r.{}.{}.mca", query.rx, query.rz);
  for (const std::string& layout : preview::region_dir_layouts(server_root_is_server)) {
    auto dir = open_no_links_at(instance.get(), layout.c_str(), true);
    if (!dir) continue;
    // The first real folder decides, as in find_region; anything unusual
    // there (no such region, an empty folder) takes the full way.
    struct stat region {};
    // Metadata is enough here: the region is not read, only its type and time count.
    if (::fstatat(dir->fd.get(), region_name.c_str(), &region, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(region.st_mode)) {
      return std::nullopt;
    }
    const std::string tile_rel = (kTileCache / fmt::format("r.{}.{}.png", query.rx, query.rz)).string();
    auto tile = open_no_links_at(instance.get(), tile_rel.c_str(), false);
    if (!tile || !not_older(tile->info, region)) return std::nullopt;
    // Size and descriptor come from the same open file, so they belong together even if the cached
    // path is replaced meanwhile.
    const auto size = static_cast<std::uint64_t>(tile->info.st_size);
    return TileOutcome{TileOutcome::Kind::cached, std::move(tile->fd), size, {}};
  }
  return std::nullopt;
}

TileOutcome serve_region_tile(const fs::path& instances_dir, std::string_view id, const TileQuery& query) {
  auto log = core::log::logger(kWorldLogTarget);
  const std::string region_name = fmt::format("r.{}.{}.mca", query.rx, query.rz);
  const std::string tile_name = fmt::format("r.{}.{}.png", query.rx, query.rz);
  const auto instance_dir = real_instance_folder(instances_dir, id);
  std::optional<FoundRegion> found;
  if (instance_dir) found = find_region(*instance_dir, query, region_name);
  // An unusable id, a world not found and an absent region all end in the same empty outcome. Past
  // this point instance_dir is set, since found can only be filled when it is.
  if (!found) {
    log->debug("[WorldGen Tile] Instance {} tile {} -> No region directory (204)", id, region_name);
    return {};
  }
  // Force skips only the look at the stored tile; the newly rendered one is still written to the
  // cache.
  if (!query.force) {
    if (auto cached = fresh_cached_tile(*instance_dir, *found, tile_name)) {
      log->debug("[WorldGen Tile] Instance {} {} served from disk cache ({} bytes)", id, tile_name, cached->size);
      return std::move(*cached);
    }
  }
  log->info("[WorldGen Tile] Rendering tile {} for instance {} from {}", region_name, id,
            found->region_dir.string());
  auto png = core::world::render_region_tile(found->file.fd.get(), query.rx, query.rz);
  if (!png) {
    log->warn("[WorldGen Tile] render_region_tile returned None for {}", region_name);
    return {};
  }
  log->info("[WorldGen Tile] Successfully rendered tile {} for instance {} ({} bytes)", tile_name, id, png->size());
  // A tile that cannot be kept is still answered.
  (void)preview::write_file_beneath_atomic(*instance_dir, found->tile_dir_rel / tile_name, *png, 0644);
  // The bytes are moved out last, after the cache write has used them. Size stays 0 here, as the
  // length is that of png itself.
  return TileOutcome{TileOutcome::Kind::rendered, {}, 0, std::move(*png)};
}

}  // namespace dravik::server::web::controllers::world
