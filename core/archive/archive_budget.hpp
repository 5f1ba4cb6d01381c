#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/archive/archive_error.hpp"

namespace dravik::core::archive {

struct ArchiveBudget;

// What an archive has cost so far. Every copy of a budget shares one of these;
// each check takes the lock once and never holds it across file I/O.
class ArchiveCounters {
 public:
  struct Totals {
    std::uint64_t total_uncompressed = 0;
    std::uint64_t total_compressed = 0;
    std::uint64_t entry_count = 0;
  };

  Totals snapshot() const;

 private:
  friend std::expected<void, ArchiveError> count_archive_entry(ArchiveCounters&, std::uint64_t);
  friend std::expected<void, ArchiveError> check_archive_totals(ArchiveCounters&, std::uint64_t, std::uint64_t,
                                                                std::uint64_t, std::uint64_t);
  friend std::expected<void, ArchiveError> check_archive_totals(ArchiveCounters&, std::uint64_t, std::uint64_t,
                                                                std::uint64_t, std::uint64_t, const Totals&);

  mutable std::mutex mutex_;
  Totals totals_;
};

// One per top-level archive being unpacked. Limits of each use come from the
// named constructors, which read their environment variables at every call so
// a changed setting applies to the next archive.
struct ArchiveBudget {
  std::shared_ptr<ArchiveCounters> counters = std::make_shared<ArchiveCounters>();
  std::uint64_t max_uncompressed_bytes = 0;
  std::uint64_t max_compression_ratio = 0;
  std::uint64_t max_file_entries = 0;

  ArchiveBudget(std::uint64_t max_bytes, std::uint64_t max_ratio, std::uint64_t max_entries)
      : max_uncompressed_bytes(max_bytes), max_compression_ratio(max_ratio), max_file_entries(max_entries) {}

  // An uploaded server folder: ZIP_MAX_SERVER_UNCOMPRESSED_BYTES (1 TiB),
  // ZIP_MAX_SERVER_FILE_ENTRIES (2000000), ZIP_MAX_COMPRESSION_RATIO (200).
  static ArchiveBudget for_server_import();
  // A backup being restored: ZIP_MAX_UNCOMPRESSED_BYTES (10 GiB),
  // ZIP_MAX_FILE_ENTRIES (50000); no ratio, since LZ4 packs runs of zeros
  // far past any ratio a fair archive stays under.
  static ArchiveBudget for_backup_restore();
  // A downloaded update: ZIP_MAX_UNCOMPRESSED_BYTES (10 GiB) caps the
  // executable; entries fixed at 50000 and ratio at 200.
  static ArchiveBudget for_self_update();
  // A resource or shader pack: fixed 10 GiB, ratio 200, 50000 entries.
  static ArchiveBudget for_pack_import();
};

// A ratio limit no archive can pass.
inline constexpr std::uint64_t kNoRatioLimit = std::numeric_limits<std::uint64_t>::max();

// Size below which the ratio is never judged: small entries compress freely.
inline constexpr std::uint64_t kRatioFloorBytes = 65536;
// Text formats compress far better than binaries; their ratio limit is raised to this.
inline constexpr std::uint64_t kTextRatioLimit = 500;

// Adds one entry; fails with EntryTally once the count passes the limit. The
// count stays raised after a failure.
std::expected<void, ArchiveError> count_archive_entry(ArchiveCounters& counters, std::uint64_t max_entries);

// Judges an entry by its declared sizes before anything is written; changes no counter.
std::expected<void, ArchiveError> check_archive_entry(const ArchiveBudget& budget, std::string_view entry_name,
                                                      std::uint64_t uncompressed_size, std::uint64_t compressed_size);
// The same, judging the ceiling against `written_before` instead of the
// running total: for an extraction whose earlier entries may still be writing.
std::expected<void, ArchiveError> check_archive_entry(const ArchiveBudget& budget, std::string_view entry_name,
                                                      std::uint64_t uncompressed_size, std::uint64_t compressed_size,
                                                      std::uint64_t written_before);

// The ratio limit for one entry: raised to 500 for text formats.
std::uint64_t entry_ratio_limit(std::uint64_t ratio_limit, std::string_view entry_name);

// Adds what was just written (and the compressed bytes it took) to the totals,
// keeping them added even on failure, then checks the ceiling and the ratio.
std::expected<void, ArchiveError> check_archive_totals(ArchiveCounters& counters, std::uint64_t max_uncompressed_bytes,
                                                       std::uint64_t uncompressed, std::uint64_t compressed,
                                                       std::uint64_t ratio_limit);

// The same, but the ceiling and the ratio are judged on `judged`: the totals
// as they stand in directory order (this chunk included) for an extraction
// whose entries write at once. The counters still get the deltas.
std::expected<void, ArchiveError> check_archive_totals(ArchiveCounters& counters, std::uint64_t max_uncompressed_bytes,
                                                       std::uint64_t uncompressed, std::uint64_t compressed,
                                                       std::uint64_t ratio_limit, const ArchiveCounters::Totals& judged);

}  // namespace dravik::core::archive
