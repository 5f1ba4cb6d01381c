#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/world/nbt_value.hpp"

namespace dravik::core::world {

// The topmost block of one map column that the scan does not look through.
struct SurfaceColumn {
  std::string block_name;
  std::string biome;
  std::int32_t x = 0;
  std::int32_t z = 0;
  std::int32_t y = 0;
};

// One render's accumulator, filled chunk by chunk.
struct SurfaceMap {
  std::map<std::pair<std::int32_t, std::int32_t>, SurfaceColumn> columns;
  std::uint64_t chunks_parsed = 0;
  std::int32_t min_elevation = 320;
  std::int32_t max_elevation = -64;
};

// Air, plants, torches, rails and similar clutter; other namespaces never.
bool is_transparent_block(std::string_view name);

void insert_surface_column(SurfaceMap& map, SurfaceColumn column);

// Receives the top block of each column as a chunk is scanned; the texts are
// borrowed for the call only.
class SurfaceSink {
 public:
  virtual void column(std::int32_t x, std::int32_t z, std::string_view block_name, std::string_view biome,
                      std::int32_t y) = 0;

 protected:
  ~SurfaceSink() = default;
};

// The scan of parse_chunk_surface into any sink; success means the root
// decoded (the chunk counts as parsed).
std::expected<void, NbtError> scan_chunk_surface(std::span<const std::uint8_t> chunk, std::int32_t chunk_x,
                                                 std::int32_t chunk_z, SurfaceSink& sink);

// Adds the top block of every column of chunk (chunk_x, chunk_z) to `map`.
// Only a root that does not decode is an error; ill-typed fields below it drop
// their section (or the chunk) silently. From DataVersion 2529 on, and without
// a DataVersion, packed indices never span two longs; below it they may.
std::expected<void, NbtError> parse_chunk_surface(std::span<const std::uint8_t> chunk, std::int32_t chunk_x,
                                                  std::int32_t chunk_z, SurfaceMap& map);

}  // namespace dravik::core::world
