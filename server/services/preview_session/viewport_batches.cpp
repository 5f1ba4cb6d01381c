/*
 * Plans which chunks to force for a block rectangle and writes the batches out as console commands
 * or as block areas. Planning clamps to the border, converts blocks to chunks, checks the size and
 * only then cuts the area up.
 */
#include "server/services/preview_session/viewport_batches.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "server/services/preview/chunk_of.hpp"

namespace dravik::server::services::preview_session {
namespace {

std::int64_t clamp_block(std::int32_t block) { return std::clamp<std::int64_t>(block, -kWorldBorder, kWorldBorder); }

// Both ends count, so 2 to 5 gives 4; a reversed range gives 0, which makes the whole chunk count
// 0.
std::uint64_t range_length(std::int64_t first, std::int64_t last) {
  return last < first ? 0 : static_cast<std::uint64_t>(last - first) + 1;
}

}  // namespace

std::uint64_t ChunkRect::chunk_count() const { return range_length(x0, x1) * range_length(z0, z1); }

std::string area_too_large(std::uint64_t chunks) {
  return fmt::format("Area too large: {} chunks (at most {})", chunks, kMaxAreaChunks);
}

std::expected<ViewportPlan, std::string> plan_viewport(std::int32_t min_x, std::int32_t min_z, std::int32_t max_x,
                                                       std::int32_t max_z) {
  ViewportPlan plan;
  plan.min_x = static_cast<std::int32_t>(clamp_block(min_x));
  plan.min_z = static_cast<std::int32_t>(clamp_block(min_z));
  plan.max_x = static_cast<std::int32_t>(clamp_block(max_x));
  plan.max_z = static_cast<std::int32_t>(clamp_block(max_z));
  const ChunkRect area{preview::chunk_of(plan.min_x), preview::chunk_of(plan.min_z), preview::chunk_of(plan.max_x),
                       preview::chunk_of(plan.max_z)};
  plan.chunks = area.chunk_count();
  // Checked before any batch is built, so the limit also bounds the loops and the memory below.
  // Exactly kMaxAreaChunks still passes.
  if (plan.chunks > kMaxAreaChunks) return std::unexpected(area_too_large(plan.chunks));
  if (plan.chunks == 0) return plan;
  for (std::int64_t x0 = area.x0; x0 <= area.x1; x0 += kBatchSide) {
    // Batches start at the area's own corner, not on a fixed grid: chunks 0 to 39 are cut into 0
    // to 15, 16 to 31 and 32 to 39.
    const std::int64_t x1 = std::min(x0 + kBatchSide - 1, area.x1);
    for (std::int64_t z0 = area.z0; z0 <= area.z1; z0 += kBatchSide) {
      plan.batches.push_back({x0, z0, x1, std::min(z0 + kBatchSide - 1, area.z1)});
    }
  }
  return plan;
}

std::string forceload_add_text(const ChunkRect& batch) {
  // The far corner needs the last block of its chunk, hence the 15: chunks 0 to 15 become blocks 0
  // to 255, and chunk -1 alone becomes -16 to -1.
  return fmt::format("forceload add {} {} {} {}\n", batch.x0 * 16, batch.z0 * 16, batch.x1 * 16 + 15,
                     batch.z1 * 16 + 15);
}

std::vector<live_map::ForceArea> force_areas(const std::vector<ChunkRect>& batches) {
  std::vector<live_map::ForceArea> areas;
  areas.reserve(batches.size());
  // Planned batches lie within the border, so their blocks fit 32 bits.
  for (const auto& batch : batches) {
    areas.push_back({static_cast<std::int32_t>(batch.x0 * 16), static_cast<std::int32_t>(batch.z0 * 16),
                     static_cast<std::int32_t>(batch.x1 * 16 + 15), static_cast<std::int32_t>(batch.z1 * 16 + 15),
                     false});
  }
  return areas;
}

}  // namespace dravik::server::services::preview_session
