/*
 * Counts how many holders each chunk of each instance has, and words the forceload commands.
 * hold() raises the counts, release() lowers them and returns the areas that have become free.
 * Both walk an area through for_each_chunk(), so the counts balance only if release() gets the
 * areas that were held. One mutex guards all instances.
 */
#include "server/services/live_map/forced_chunk_ledger.hpp"

#include <fmt/format.h>

#include <optional>

namespace dravik::server::services::live_map {
namespace {

constexpr std::int32_t kChunkShift = 4;
constexpr std::int32_t kChunkSide = 16;

// Floor division by 16 (an arithmetic shift rounds towards minus infinity).
std::int32_t chunk_of(std::int32_t block) { return block >> kChunkShift; }

// Goes row by row with x innermost, the order release() needs to join neighbours. Blocks x -1 to
// 16 give chunks -1, 0 and 1. `single` is not looked at, so x1 and z1 must be set for a single
// block too.
template <class Visit>
void for_each_chunk(const ForceArea& area, Visit&& visit) {
  for (std::int32_t cz = chunk_of(area.z0); cz <= chunk_of(area.z1); ++cz) {
    for (std::int32_t cx = chunk_of(area.x0); cx <= chunk_of(area.x1); ++cx) visit(cx, cz);
  }
}

// Chunks 2 to 3 in row -1 become blocks x 32 to 63, z -16 to -1.
ForceArea chunk_run(std::int32_t cx0, std::int32_t cx1, std::int32_t cz) {
  return ForceArea{cx0 * kChunkSide, cz * kChunkSide, cx1 * kChunkSide + (kChunkSide - 1),
                   cz * kChunkSide + (kChunkSide - 1), false};
}

}  // namespace

std::string forceload_command(std::string_view verb, const ForceArea& area) {
  if (area.single) return fmt::format("forceload {} {} {}", verb, area.x0, area.z0);
  return fmt::format("forceload {} {} {} {} {}", verb, area.x0, area.z0, area.x1, area.z1);
}

void ForcedChunkLedger::hold(std::string_view instance_id, std::span<const ForceArea> areas) {
  if (areas.empty()) return;
  std::lock_guard lock(mutex_);
  auto found = instances_.find(instance_id);
  if (found == instances_.end()) found = instances_.emplace(std::string(instance_id), Counts{}).first;
  Counts& counts = found->second;
  for (const auto& area : areas) for_each_chunk(area, [&](std::int32_t cx, std::int32_t cz) { ++counts[{cx, cz}]; });
}

std::vector<ForceArea> ForcedChunkLedger::release(std::string_view instance_id, std::span<const ForceArea> areas) {
  std::vector<ForceArea> freed;
  std::lock_guard lock(mutex_);
  const auto found = instances_.find(instance_id);
  if (found == instances_.end()) return freed;
  Counts& counts = found->second;
  for (const auto& area : areas) {
    std::vector<ForceArea> runs;
    bool whole = true;
    std::optional<std::int32_t> run_start;
    std::int32_t run_row = 0;
    std::int32_t previous_x = 0;
    const auto close_run = [&] {
      if (run_start) runs.push_back(chunk_run(*run_start, previous_x, run_row));
      run_start.reset();
    };
    for_each_chunk(area, [&](std::int32_t cx, std::int32_t cz) {
      bool now_free = false;
      // A chunk without a count is not reported as freed; it breaks the run like one still held.
      if (auto count = counts.find({cx, cz}); count != counts.end()) {
        if (--count->second == 0) {
          counts.erase(count);
          now_free = true;
        }
      }
      // If only chunk 2 of chunks 0 to 3 is still held, the runs are 0 to 1 and 3 to 3.
      if (run_start && (cz != run_row || !now_free)) close_run();
      if (now_free && !run_start) {
        run_start = cx;
        run_row = cz;
      }
      if (now_free) previous_x = cx;
      whole = whole && now_free;
    });
    // The walk closes a run only on reaching a further chunk, so the last one is still open here.
    close_run();
    if (whole) {
      freed.push_back(area);
    } else {
      freed.insert(freed.end(), runs.begin(), runs.end());
    }
  }
  // Must come last, because `counts` refers into the erased entry.
  if (counts.empty()) instances_.erase(found);
  return freed;
}

std::size_t ForcedChunkLedger::held_chunks(std::string_view instance_id) const {
  std::lock_guard lock(mutex_);
  const auto found = instances_.find(instance_id);
  return found == instances_.end() ? 0 : found->second.size();
}

}  // namespace dravik::server::services::live_map
