#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik::server::services::live_map {

// One "forceload" target in block coordinates, inclusive: a single block
// (`single`, sent as two numbers) or a rectangle (four numbers). The chunks
// it forces are those its blocks fall in.
struct ForceArea {
  std::int32_t x0 = 0;
  std::int32_t z0 = 0;
  std::int32_t x1 = 0;
  std::int32_t z1 = 0;
  bool single = false;

  friend bool operator==(const ForceArea&, const ForceArea&) = default;
};

// "forceload {verb} x z" for a single block, "forceload {verb} x0 z0 x1 z1" otherwise.
std::string forceload_command(std::string_view verb, const ForceArea& area);

// How many map calls hold each chunk of each instance forced. A running
// server keeps one forced set per world, shared by every caller: releasing
// only the chunks no other call still holds keeps overlapping calls from
// freeing each other's terrain before it is generated. Thread-safe.
class ForcedChunkLedger {
 public:
  // Counts every chunk of every area once more (an area listed twice counts twice).
  void hold(std::string_view instance_id, std::span<const ForceArea> areas);
  // Drops the counts hold() added for the same areas and returns what to
  // release: an area whose chunks are all free now comes back unchanged (the
  // same numbers), one still partly held by another call comes back as the
  // runs of its freed chunks, row by row.
  std::vector<ForceArea> release(std::string_view instance_id, std::span<const ForceArea> areas);
  // The chunks counted for the instance (for tests and diagnostics).
  std::size_t held_chunks(std::string_view instance_id) const;

 private:
  using Chunk = std::pair<std::int32_t, std::int32_t>;
  using Counts = std::map<Chunk, std::uint32_t>;

  mutable std::mutex mutex_;
  std::map<std::string, Counts, std::less<>> instances_;
};

}  // namespace dravik::server::services::live_map
