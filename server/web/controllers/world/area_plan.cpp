/*
 * Turns a requested area, given as a chunk list or as block bounds, into block areas to force and
 * the regions they touch. The size is checked before a plan is built, so an oversized request
 * costs no allocation for its areas. Coordinates are clamped to the world border first, then
 * converted to chunks and regions with floor division so that negative positions land in the right
 * cell.
 */
#include "server/web/controllers/world/area_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

namespace dravik::server::web::controllers::world {
namespace {

using services::live_map::ForceArea;
using services::preview_session::area_too_large;

constexpr std::int64_t kChunkSide = 16;
// A region is 32 chunks wide: 32 * 16 = 512 blocks.
constexpr std::int64_t kRegionSide = 512;

std::int64_t clamp_block(std::int64_t block) { return std::clamp<std::int64_t>(block, -kWorldBorder, kWorldBorder); }

// Division rounding towards minus infinity.
std::int64_t floor_div(std::int64_t value, std::int64_t by) {
  // Plain division rounds towards zero: -1 / 16 gives 0 with a remainder, so it is lowered to -1,
  // while -16 / 16 is exact and stays -1. The divisor must be positive.
  const std::int64_t quotient = value / by;
  return (value % by != 0 && value < 0) ? quotient - 1 : quotient;
}

// A chunk's north-west block; it lies within the border as the chunk does.
std::int32_t block_of(std::int64_t chunk) { return static_cast<std::int32_t>(chunk * kChunkSide); }
constexpr std::int32_t kLastInChunk = 15;

// Makes one single-block area per listed chunk, repeats included, but lists each region once.
// Chunk (-1, 0) gives block (-16, 0) and region (-1, 0).
AreaPlan plan_list(const std::vector<ChunkCoord>& chunks) {
  AreaPlan plan;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  plan.areas.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    // Widened before multiplying and clamped before narrowing, so a far chunk coordinate cannot
    // overflow on the way.
    const auto x = static_cast<std::int32_t>(clamp_block(std::int64_t{chunk.cx} * kChunkSide));
    const auto z = static_cast<std::int32_t>(clamp_block(std::int64_t{chunk.cz} * kChunkSide));
    plan.areas.push_back(ForceArea{x, z, x, z, true});
    const RegionCoord region{floor_div(x, kRegionSide), floor_div(z, kRegionSide)};
    // First-seen order: each region once, in a stable order.
    if (seen.insert({region.rx, region.rz}).second) plan.regions.push_back(region);
  }
  plan.label = fmt::format("{} painted chunks", chunks.size());
  return plan;
}

// The steps [c0, min(c0 + 15, end)] covering start..end; none when empty.
std::vector<std::pair<std::int64_t, std::int64_t>> batch_steps(std::int64_t start, std::int64_t end) {
  std::vector<std::pair<std::int64_t, std::int64_t>> steps;
  // Both ends are inclusive: 0..40 gives 0..15, 16..31 and 32..40.
  for (std::int64_t c0 = start; c0 <= end; c0 += kBatchSide) steps.emplace_back(c0, std::min(c0 + kBatchSide - 1, end));
  return steps;
}

// Widens the bounds to whole chunks and cuts them into batches. For x from -1 to 20 the chunks are
// -1..1, one batch covering blocks -16..31, and the regions are -1 and 0.
AreaPlan plan_rectangle(std::int64_t min_x, std::int64_t min_z, std::int64_t max_x, std::int64_t max_z) {
  AreaPlan plan;
  const auto x_steps = batch_steps(floor_div(min_x, kChunkSide), floor_div(max_x, kChunkSide));
  const auto z_steps = batch_steps(floor_div(min_z, kChunkSide), floor_div(max_z, kChunkSide));
  for (const auto& [x0, x1] : x_steps) {
    for (const auto& [z0, z1] : z_steps) {
      plan.areas.push_back(ForceArea{block_of(x0), block_of(z0), block_of(x1) + kLastInChunk,
                                     block_of(z1) + kLastInChunk, false});
    }
  }
  // The regions follow the bounds themselves, apart from the chunk ranges.
  for (std::int64_t rx = floor_div(min_x, kRegionSide); rx <= floor_div(max_x, kRegionSide); ++rx) {
    for (std::int64_t rz = floor_div(min_z, kRegionSide); rz <= floor_div(max_z, kRegionSide); ++rz) {
      plan.regions.push_back(RegionCoord{rx, rz});
    }
  }
  plan.label = fmt::format("bounds ({}, {}) to ({}, {})", min_x, min_z, max_x, max_z);
  return plan;
}

// Chunks from one bound to the other on one axis, whichever is larger.
std::uint64_t chunk_span(std::int64_t a, std::int64_t b) {
  // The 1 counts the chunk at the start: blocks -1 to 20 lie in chunks -1 to 1, which is 3.
  return static_cast<std::uint64_t>(std::llabs(floor_div(b, kChunkSide) - floor_div(a, kChunkSide))) + 1;
}

}  // namespace

std::expected<AreaPlan, std::string> plan_area(const GenerateAreaRequest& request) {
  // A chunk list takes precedence over the bounds; an empty one gives a plan without areas.
  if (request.chunks) {
    if (request.chunks->size() > kMaxAreaChunks) return std::unexpected(area_too_large(request.chunks->size()));
    return plan_list(*request.chunks);
  }
  const std::int64_t min_x = clamp_block(request.min_x);
  const std::int64_t min_z = clamp_block(request.min_z);
  const std::int64_t max_x = clamp_block(request.max_x);
  const std::int64_t max_z = clamp_block(request.max_z);
  // Multiplied only after clamping, which keeps both spans bounded. A count equal to the limit is
  // still accepted.
  const std::uint64_t chunks = chunk_span(min_x, max_x) * chunk_span(min_z, max_z);
  if (chunks > kMaxAreaChunks) return std::unexpected(area_too_large(chunks));
  return plan_rectangle(min_x, min_z, max_x, max_z);
}

}  // namespace dravik::server::web::controllers::world
