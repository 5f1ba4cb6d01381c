#include "server/services/preview_session/viewport_batches.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "server/services/preview/preview_worker.hpp"

namespace dravik::server::services::preview_session {
namespace {

std::int64_t clamp_block(std::int32_t block) { return std::clamp<std::int64_t>(block, -kWorldBorder, kWorldBorder); }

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
  if (plan.chunks > kMaxAreaChunks) return std::unexpected(area_too_large(plan.chunks));
  if (plan.chunks == 0) return plan;
  for (std::int64_t x0 = area.x0; x0 <= area.x1; x0 += kBatchSide) {
    const std::int64_t x1 = std::min(x0 + kBatchSide - 1, area.x1);
    for (std::int64_t z0 = area.z0; z0 <= area.z1; z0 += kBatchSide) {
      plan.batches.push_back({x0, z0, x1, std::min(z0 + kBatchSide - 1, area.z1)});
    }
  }
  return plan;
}

std::string forceload_add_text(const ChunkRect& batch) {
  return fmt::format("forceload add {} {} {} {}\n", batch.x0 * 16, batch.z0 * 16, batch.x1 * 16 + 15,
                     batch.z1 * 16 + 15);
}

std::string forceload_remove_text(const ChunkRect& rect) {
  return fmt::format("forceload remove {} {} {} {}\n", rect.x0 * 16, rect.z0 * 16, rect.x1 * 16 + 15,
                     rect.z1 * 16 + 15);
}

std::vector<ChunkRect> releasable_parts(const ChunkRect& batch,
                                        const std::function<bool(std::int64_t cx, std::int64_t cz)>& releasable) {
  std::vector<ChunkRect> rows;
  bool whole = true;
  for (std::int64_t z = batch.z0; z <= batch.z1; ++z) {
    std::int64_t x = batch.x0;
    while (x <= batch.x1) {
      if (!releasable(x, z)) {
        whole = false;
        ++x;
        continue;
      }
      const std::int64_t start = x;
      while (x <= batch.x1 && releasable(x, z)) ++x;
      rows.push_back({start, z, x - 1, z});
    }
  }
  if (whole && batch.chunk_count() > 0) return {batch};
  return rows;
}

}  // namespace dravik::server::services::preview_session
