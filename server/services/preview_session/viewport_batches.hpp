#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "server/services/live_map/forced_chunk_ledger.hpp"

namespace dravik::server::services::preview_session {

// Viewport coordinates are clamped to the game's world border.
inline constexpr std::int32_t kWorldBorder = 29'999'984;
// The game force-loads at most 16 x 16 chunks per command.
inline constexpr std::int64_t kBatchSide = 16;
// One request may ask for this many chunks: a viewport stream is at most
// 48 x 48 chunks and a region stamp 32 x 32, so honest callers stay far
// below it, while a rectangle across the world would be billions.
inline constexpr std::uint64_t kMaxAreaChunks = 16384;

// A rectangle of chunks, both corners inclusive.
struct ChunkRect {
  std::int64_t x0 = 0;
  std::int64_t z0 = 0;
  std::int64_t x1 = 0;
  std::int64_t z1 = 0;

  std::uint64_t chunk_count() const;
  friend bool operator==(const ChunkRect&, const ChunkRect&) = default;
};

// A viewport cut into force-load batches.
struct ViewportPlan {
  // The bounds after clamping to the world border (blocks).
  std::int32_t min_x = 0;
  std::int32_t min_z = 0;
  std::int32_t max_x = 0;
  std::int32_t max_z = 0;
  // Chunks the clamped rectangle covers (0 when a range is empty).
  std::uint64_t chunks = 0;
  // Squares of at most 16 x 16 chunks, X steps outside, Z steps inside;
  // together exactly the area, none overlapping.
  std::vector<ChunkRect> batches;
};

// The "Area too large" sentence for a request of `chunks` chunks.
std::string area_too_large(std::uint64_t chunks);

// Plans the viewport (block bounds, inclusive). Empty ranges (a minimum
// above its maximum) give no batch; more than kMaxAreaChunks chunks give
// the "Area too large" sentence and no plan.
std::expected<ViewportPlan, std::string> plan_viewport(std::int32_t min_x, std::int32_t min_z, std::int32_t max_x,
                                                       std::int32_t max_z);

// "forceload add x0 z0 x1 z1\n" (block coordinates) for one batch.
std::string forceload_add_text(const ChunkRect& batch);

// The batches as the blocks a forceload names, for the chunk counts the
// live map keeps as well.
std::vector<live_map::ForceArea> force_areas(const std::vector<ChunkRect>& batches);

}  // namespace dravik::server::services::preview_session
