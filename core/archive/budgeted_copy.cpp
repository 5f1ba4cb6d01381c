/*
 * Moves one entry's decompressed bytes from a source to a sink through a single reused buffer.
 * Each turn reads, works out how many compressed bytes that read took, charges both amounts to the
 * budget, and then writes.
 */
#include "core/archive/budgeted_copy.hpp"

#include <algorithm>
#include <vector>

namespace dravik::core::archive {

std::expected<std::uint64_t, ArchiveError> copy_within_budget(
    MeteredSource& source, const ChunkSink& sink, ArchiveBudget& budget, std::uint64_t ratio_limit,
    const std::optional<ArchiveCounters::Totals>& judged_from) {
  // A private copy, so the caller's totals stay as they were while this entry's bytes are added.
  std::optional<ArchiveCounters::Totals> judged = judged_from;
  std::vector<std::uint8_t> buffer(kCopyChunkBytes);
  std::uint64_t consumed_before = source.compressed_consumed();
  std::uint64_t copied = 0;
  for (;;) {
    auto got = source.read(buffer);
    if (!got) return std::unexpected(got.error());
    const std::uint64_t consumed_now = source.compressed_consumed();
    // Charges just the growth since the highest reading so far: readings of 100, 160, 150 and 170
    // charge 60, 0 and 10, and the clamp keeps the unsigned subtraction from wrapping.
    const std::uint64_t consumed = consumed_now >= consumed_before ? consumed_now - consumed_before : 0;
    consumed_before = std::max(consumed_before, consumed_now);
    // The end is charged too: trailing compressed bytes belong to the archive's totals.
    std::expected<void, ArchiveError> charged;
    if (judged) {
      judged->total_uncompressed += *got;
      judged->total_compressed += consumed;
      charged = check_archive_totals(*budget.counters, budget.max_uncompressed_bytes, *got, consumed, ratio_limit, *judged);
    } else {
      charged = check_archive_totals(*budget.counters, budget.max_uncompressed_bytes, *got, consumed, ratio_limit);
    }
    if (!charged) return std::unexpected(charged.error());
    if (*got == 0) return copied;
    auto written = sink(std::span<const std::uint8_t>(buffer.data(), *got));
    // The chunk has already been charged when the sink fails, and the charge is not taken back
    // here.
    if (!written) return std::unexpected(written.error());
    copied += *got;
  }
}

}  // namespace dravik::core::archive
