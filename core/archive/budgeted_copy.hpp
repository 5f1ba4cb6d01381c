#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "core/archive/archive_budget.hpp"
#include "core/archive/archive_error.hpp"

namespace dravik::core::archive {

// Decompressed bytes of one entry, with the compressed bytes the decoder has
// actually taken so far. The budget's ratio is judged on those, never on a
// size the archive declares, so a header that claims a compressed size of 0
// (or any other lie) cannot let an entry inflate unchecked.
class MeteredSource {
 public:
  virtual ~MeteredSource() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual std::expected<std::size_t, ArchiveError> read(std::span<std::uint8_t> out) = 0;
  virtual std::uint64_t compressed_consumed() const = 0;
};

using ChunkSink = std::function<std::expected<void, ArchiveError>(std::span<const std::uint8_t>)>;

inline constexpr std::size_t kCopyChunkBytes = 64 * 1024;

// Pumps `source` into `sink` chunk by chunk. Each chunk is charged to the
// budget (with the compressed bytes consumed since the previous one) before
// the sink sees it, so nothing beyond a failing chunk reaches the disk.
// Returns the number of bytes handed to the sink.
// With `judged_from` (the totals the earlier entries of the archive will have
// left, for entries written at once), each chunk is judged on those plus this
// entry's own bytes, as if the entries ran one after another.
std::expected<std::uint64_t, ArchiveError> copy_within_budget(
    MeteredSource& source, const ChunkSink& sink, ArchiveBudget& budget, std::uint64_t ratio_limit,
    const std::optional<ArchiveCounters::Totals>& judged_from = std::nullopt);

}  // namespace dravik::core::archive
