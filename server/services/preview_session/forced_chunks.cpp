/*
 * Keeps a count per chunk under one mutex, so overlapping holds add up and a chunk is free only
 * after its last release.
 */
#include "server/services/preview_session/forced_chunks.hpp"

namespace dravik::server::services::preview_session {

void ForcedChunks::hold(const std::vector<ChunkRect>& batches) {
  std::lock_guard lock(mutex_);
  for (const auto& batch : batches) {
    for (std::int64_t x = batch.x0; x <= batch.x1; ++x) {
      for (std::int64_t z = batch.z0; z <= batch.z1; ++z) ++counts_[{x, z}];
    }
  }
}

std::vector<ChunkRect> ForcedChunks::release(const std::vector<ChunkRect>& batches) {
  std::lock_guard lock(mutex_);
  for (const auto& batch : batches) {
    for (std::int64_t x = batch.x0; x <= batch.x1; ++x) {
      for (std::int64_t z = batch.z0; z <= batch.z1; ++z) {
        auto found = counts_.find({x, z});
        // Entries are erased at zero, so being in the map means being held. A chunk without an
        // entry is skipped, which keeps the unsigned count from wrapping.
        if (found != counts_.end() && --found->second == 0) counts_.erase(found);
      }
    }
  }
  // This second pass must wait until all holds are dropped, or a chunk shared by two of these
  // batches would still look held.
  std::vector<ChunkRect> freed;
  for (const auto& batch : batches) {
    auto parts = releasable_parts(batch, [this](std::int64_t x, std::int64_t z) { return !counts_.contains({x, z}); });
    freed.insert(freed.end(), parts.begin(), parts.end());
  }
  return freed;
}

std::size_t ForcedChunks::held_chunks() const {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

}  // namespace dravik::server::services::preview_session
