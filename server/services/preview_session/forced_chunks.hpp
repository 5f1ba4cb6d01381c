#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "server/services/preview_session/viewport_batches.hpp"

namespace dravik::server::services::preview_session {

// How many streams of one engine hold each chunk forced, so that releasing
// one stream's batches never frees a chunk a later, overlapping stream still
// waits to have saved. Thread-safe.
class ForcedChunks {
 public:
  void hold(const std::vector<ChunkRect>& batches);
  // Drops one hold on every chunk of the batches and returns the rectangles
  // (whole batches or row runs) that no stream holds any more.
  std::vector<ChunkRect> release(const std::vector<ChunkRect>& batches);
  std::size_t held_chunks() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::uint32_t> counts_;
};

}  // namespace dravik::server::services::preview_session
