/*
 * Reads and checks what a tile request asks for. The query keys are parsed first and the seed is
 * checked after, so a bad key is reported ahead of a bad seed. Reading does not check the region
 * range; that is a separate call.
 */
#include "server/web/controllers/world/tile_query.hpp"

#include "core/model/server_properties.hpp"
#include "core/text/whitespace.hpp"
#include "server/web/http/query_reader.hpp"

namespace dravik::server::web::controllers::world {

std::expected<void, std::string> validate_seed(std::string_view seed) {
  // A line break anywhere is refused, even one trimming would drop.
  if (auto raw = core::model::validate_property_value(seed); !raw) return raw;
  return core::model::validate_property_value(core::text::trim(seed));
}

std::expected<TileQuery, TileQueryError> read_tile_query(std::string_view query) {
  TileQuery tile;
  std::optional<std::string> seed;
  std::optional<bool> force;
  http::QueryReader reader{query};
  reader.required("rx", tile.rx).required("rz", tile.rz).optional("seed", seed).optional("force", force);
  if (auto read = reader.finish(); !read) {
    return std::unexpected(TileQueryError{TileQueryError::Kind::query, std::move(read.error())});
  }
  tile.force = force.value_or(false);
  if (seed) {
    if (auto valid = validate_seed(*seed); !valid) {
      return std::unexpected(TileQueryError{TileQueryError::Kind::seed, std::move(valid.error())});
    }
    std::string trimmed = core::text::trim(*seed);
    // A seed of blanks alone is treated like an absent one.
    if (!trimmed.empty()) tile.seed = std::move(trimmed);
  }
  return tile;
}

// Both ends are inclusive. With 512 blocks to a region, -58594 starts at -30,000,128 but ends at
// -29,999,617, so part of it lies inside the border.
bool region_within_border(std::int32_t rx, std::int32_t rz) {
  return rx >= kMinRegion && rx <= kMaxRegion && rz >= kMinRegion && rz <= kMaxRegion;
}

}  // namespace dravik::server::web::controllers::world
