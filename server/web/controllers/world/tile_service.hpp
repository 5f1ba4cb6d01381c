#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "server/web/controllers/world/tile_query.hpp"

namespace dravik::server::web::controllers::world {

struct TileOutcome {
  enum class Kind {
    empty,     // 204: no region file, or one without columns
    cached,    // 200 from the tile cache: `file` of `size` bytes
    rendered,  // 200 with `png`, rendered now
  };
  Kind kind = Kind::empty;
  core::fs::OwnedFd file;
  std::uint64_t size = 0;
  std::string png;
};

// One region tile of an instance. The region comes from the instance's own
// world, else from the world generated for the asked seed, or without a
// seed for the instance's active `level-seed` ("default" when it has none).
// Tiles are cached per world used: the instance's own directly in
// .cache/world-tiles, a seed world's in .cache/world-tiles/<its folder>; a
// tile is fresh while it is not older than its region file. Blocking.
TileOutcome serve_region_tile(const std::filesystem::path& instances_dir, std::string_view id, const TileQuery& query);

// The cached tile serve_region_tile would answer from the instance's own
// world, found through the usual world layouts alone (a bounded number of
// metadata calls, no folder walk, no render), so a request thread may call
// it; nothing when that tile is not fresh, is asked with `force`, or needs
// the full search.
std::optional<TileOutcome> cached_own_world_tile(const std::filesystem::path& instances_dir, std::string_view id,
                                                 const TileQuery& query);

}  // namespace dravik::server::web::controllers::world
