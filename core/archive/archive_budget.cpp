/*
 * Enforces limits on size, compression ratio and entry count while an archive is unpacked. One
 * check counts entries, one judges an entry by its declared sizes without changing anything, and
 * one adds the bytes really written and judges the totals. Copies of a budget share their counters
 * through a pointer, so the limits apply to the archive as a whole. Counters change only under
 * their mutex, and additions stop at the largest value instead of wrapping.
 */
#include "core/archive/archive_budget.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/archive/env_limit.hpp"

namespace dravik::core::archive {

namespace {

constexpr std::uint64_t kTiB = 1099511627776ULL;
constexpr std::uint64_t kTenGiB = 10737418240ULL;
constexpr std::uint64_t kServerEntries = 2000000;
constexpr std::uint64_t kDefaultEntries = 50000;
constexpr std::uint64_t kDefaultRatio = 200;

// Must be lower case, since ends_with_ascii_lowered converts only the entry name.
constexpr std::array<std::string_view, 14> kTextSuffixes = {".json", ".toml", ".yaml", ".yml", ".txt",
                                                            ".mcmeta", ".lang", ".properties", ".cfg", ".xml",
                                                            ".html", ".js", ".ts", ".csv"};

// Comparing with max - a cannot overflow itself. A sum that wrapped would become small and slip
// under the ceiling.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

// Only the tail of the name is compared, with A to Z lowered, so Pack.JSON matches .json.
bool ends_with_ascii_lowered(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name.remove_prefix(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The ratio rule shared by the entry and the totals checks.
std::expected<void, ArchiveError> check_ratio(std::uint64_t uncompressed, std::uint64_t compressed,
                                              std::uint64_t ratio_limit) {
  // The test for zero also guards the division below.
  if (uncompressed < kRatioFloorBytes || compressed == 0) return {};
  // Whole-number division drops the fraction: 13172735 bytes from 65536 give 200 and pass a limit
  // of 200, while one byte more gives 201 and fails.
  const std::uint64_t ratio = uncompressed / compressed;
  if (ratio > ratio_limit) return std::unexpected(ArchiveError::ratio_exceeded(ratio, ratio_limit, uncompressed, compressed));
  return {};
}

// The ceiling is judged before the ratio, so its error wins when both are exceeded. A total equal
// to the ceiling passes.
std::expected<void, ArchiveError> judge_totals(const ArchiveCounters::Totals& totals, std::uint64_t max_uncompressed_bytes,
                                               std::uint64_t ratio_limit) {
  if (totals.total_uncompressed > max_uncompressed_bytes)
    return std::unexpected(ArchiveError::payload_ceiling(max_uncompressed_bytes, totals.total_uncompressed));
  return check_ratio(totals.total_uncompressed, totals.total_compressed, ratio_limit);
}

}  // namespace

// One locked copy keeps the three numbers consistent with each other.
ArchiveCounters::Totals ArchiveCounters::snapshot() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

ArchiveBudget ArchiveBudget::for_server_import() {
  return ArchiveBudget(env_limit_u64("ZIP_MAX_SERVER_UNCOMPRESSED_BYTES", kTiB),
                       env_limit_u64("ZIP_MAX_COMPRESSION_RATIO", kDefaultRatio),
                       env_limit_usize("ZIP_MAX_SERVER_FILE_ENTRIES", kServerEntries));
}

ArchiveBudget ArchiveBudget::for_backup_restore() {
  // No quotient can be greater than kNoRatioLimit, so check_ratio never fails for this budget.
  return ArchiveBudget(env_limit_u64("ZIP_MAX_UNCOMPRESSED_BYTES", kTenGiB), kNoRatioLimit,
                       env_limit_usize("ZIP_MAX_FILE_ENTRIES", kDefaultEntries));
}

ArchiveBudget ArchiveBudget::for_self_update() {
  return ArchiveBudget(env_limit_u64("ZIP_MAX_UNCOMPRESSED_BYTES", kTenGiB), kDefaultRatio, kDefaultEntries);
}

ArchiveBudget ArchiveBudget::for_pack_import() { return ArchiveBudget(kTenGiB, kDefaultRatio, kDefaultEntries); }

std::expected<void, ArchiveError> count_archive_entry(ArchiveCounters& counters, std::uint64_t max_entries) {
  std::lock_guard lock(counters.mutex_);
  counters.totals_.entry_count = saturating_add(counters.totals_.entry_count, 1);
  // The count is raised first, so with a limit of 50000 the 50000th entry passes and the next one
  // fails.
  if (counters.totals_.entry_count > max_entries)
    return std::unexpected(ArchiveError::entry_tally(max_entries, counters.totals_.entry_count));
  return {};
}

// Uses the shared total at this moment; the lock is released before judging, so bytes that other
// threads add afterwards are not seen.
std::expected<void, ArchiveError> check_archive_entry(const ArchiveBudget& budget, std::string_view entry_name,
                                                      std::uint64_t uncompressed_size, std::uint64_t compressed_size) {
  return check_archive_entry(budget, entry_name, uncompressed_size, compressed_size,
                             budget.counters->snapshot().total_uncompressed);
}

std::expected<void, ArchiveError> check_archive_entry(const ArchiveBudget& budget, std::string_view entry_name,
                                                      std::uint64_t uncompressed_size, std::uint64_t compressed_size,
                                                      std::uint64_t written_before) {
  // With 9 GiB written and a 10 GiB ceiling, an entry declaring 2 GiB projects to 11 GiB and is
  // refused.
  const std::uint64_t projected = saturating_add(written_before, uncompressed_size);
  if (projected > budget.max_uncompressed_bytes)
    return std::unexpected(ArchiveError::payload_ceiling(budget.max_uncompressed_bytes, projected));
  return check_ratio(uncompressed_size, compressed_size, entry_ratio_limit(budget.max_compression_ratio, entry_name));
}

std::uint64_t entry_ratio_limit(std::uint64_t ratio_limit, std::string_view entry_name) {
  // Taking the larger value means a text suffix only ever loosens the limit: 200 becomes 500,
  // while kNoRatioLimit stays as it is.
  for (std::string_view suffix : kTextSuffixes)
    if (ends_with_ascii_lowered(entry_name, suffix)) return std::max(ratio_limit, kTextRatioLimit);
  return ratio_limit;
}

// Both sizes are increments since the last call; passing running totals would count bytes twice.
// The copy is taken under the same lock as the addition, so it includes this call's bytes, and
// judging happens after the lock is released.
std::expected<void, ArchiveError> check_archive_totals(ArchiveCounters& counters, std::uint64_t max_uncompressed_bytes,
                                                       std::uint64_t uncompressed, std::uint64_t compressed,
                                                       std::uint64_t ratio_limit) {
  ArchiveCounters::Totals now;
  {
    std::lock_guard lock(counters.mutex_);
    counters.totals_.total_uncompressed = saturating_add(counters.totals_.total_uncompressed, uncompressed);
    counters.totals_.total_compressed = saturating_add(counters.totals_.total_compressed, compressed);
    now = counters.totals_;
  }
  return judge_totals(now, max_uncompressed_bytes, ratio_limit);
}

// The shared counters depend on how threads interleave, but the verdict rests on the caller's
// judged totals alone. The increments are still recorded, so snapshot and later checks see them.
std::expected<void, ArchiveError> check_archive_totals(ArchiveCounters& counters, std::uint64_t max_uncompressed_bytes,
                                                       std::uint64_t uncompressed, std::uint64_t compressed,
                                                       std::uint64_t ratio_limit, const ArchiveCounters::Totals& judged) {
  {
    std::lock_guard lock(counters.mutex_);
    counters.totals_.total_uncompressed = saturating_add(counters.totals_.total_uncompressed, uncompressed);
    counters.totals_.total_compressed = saturating_add(counters.totals_.total_compressed, compressed);
  }
  return judge_totals(judged, max_uncompressed_bytes, ratio_limit);
}

}  // namespace dravik::core::archive
