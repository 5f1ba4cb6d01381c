/*
 * Checks that copying from a metered source to a sink stays within an archive budget. A fake
 * source supplies the decompressed bytes and claims how much compressed input they cost, so each
 * test picks its own ratio. The copy charges a chunk to the budget before the sink sees it, which
 * is why a refused chunk is absent from what the sink collected.
 */
#include "core/archive/budgeted_copy.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace dravik::core::archive {
namespace {

// Produces `total` bytes of 'z' and claims `compressed_per_chunk` consumed per read,
// as a decoder of an entry whose header says nothing true would.
class FakeSource final : public MeteredSource {
 public:
  FakeSource(std::uint64_t total, std::uint64_t compressed_per_chunk)
      : remaining_(total), per_chunk_(compressed_per_chunk) {}
  std::expected<std::size_t, ArchiveError> read(std::span<std::uint8_t> out) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    std::memset(out.data(), 'z', n);
    remaining_ -= n;
    // An empty read at the end adds nothing, so the total claimed is per_chunk_ times the number
    // of non-empty reads.
    if (n > 0) consumed_ += per_chunk_;
    return n;
  }
  std::uint64_t compressed_consumed() const override { return consumed_; }

 private:
  std::uint64_t remaining_;
  std::uint64_t per_chunk_;
  std::uint64_t consumed_ = 0;
};

// The largest 64-bit value keeps the size ceiling out of play, leaving the ratio or the sink to
// decide the result.
constexpr std::uint64_t kNoCeiling = std::numeric_limits<std::uint64_t>::max();

TEST(CopyWithinBudgetTest, RatioUsesTheBytesTheDecoderConsumed) {
  // Whatever the entry declared (even a compressed size of 0), the decoder took
  // 64 bytes per 64 KiB chunk: ratio 1024, caught on the first chunk.
  ArchiveBudget budget(kNoCeiling, 200, 10);
  FakeSource source(8 << 20, 64);
  std::uint64_t seen = 0;
  auto copied = copy_within_budget(
      source, [&](std::span<const std::uint8_t> c) -> std::expected<void, ArchiveError> { seen += c.size(); return {}; },
      budget, 200);
  ASSERT_FALSE(copied);
  EXPECT_EQ(fmt_archive_error(copied.error()),
            "Decompression ratio 1024:1 exceeds ceiling 200:1 (65536 decompressed from 64 bytes; potential zip bomb)");
  EXPECT_EQ(seen, 0u) << "the failing chunk never reaches the sink";
}

TEST(CopyWithinBudgetTest, CeilingStopsTheCopyChunkByChunk) {
  ArchiveBudget budget(100000, 200, 10);
  // Claiming 65536 compressed bytes per 65536-byte chunk gives ratio 1:1, so the size ceiling is
  // what trips. The first chunk fits under 100000; the second would bring the total to 131072 and
  // is refused.
  FakeSource source(1 << 20, 1 << 16);
  std::string out;
  auto copied = copy_within_budget(
      source,
      [&](std::span<const std::uint8_t> c) -> std::expected<void, ArchiveError> {
        out.append(reinterpret_cast<const char*>(c.data()), c.size());
        return {};
      },
      budget, 200);
  ASSERT_FALSE(copied);
  EXPECT_EQ(fmt_archive_error(copied.error()),
            "Archive payload (131072 bytes) breaches uncompressed ceiling of 100000 bytes");
  EXPECT_EQ(out.size(), 65536u);
}

TEST(CopyWithinBudgetTest, CopiesEverythingWithinTheBudget) {
  ArchiveBudget budget(kNoCeiling, 200, 10);
  FakeSource source(200000, 10000);
  std::uint64_t seen = 0;
  auto copied = copy_within_budget(
      source, [&](std::span<const std::uint8_t> c) -> std::expected<void, ArchiveError> { seen += c.size(); return {}; },
      budget, 200);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 200000u);
  EXPECT_EQ(seen, 200000u);
  EXPECT_EQ(budget.counters->snapshot().total_uncompressed, 200000u);
  // 200000 bytes take four chunks, three of 65536 and one of 3392, at 10000 claimed bytes apiece.
  EXPECT_EQ(budget.counters->snapshot().total_compressed, 40000u);
}

TEST(CopyWithinBudgetTest, SinkErrorsStopTheCopy) {
  ArchiveBudget budget(kNoCeiling, 200, 10);
  // The ratio here is about 6.5:1, well under 200, so the sink's error is the first one to occur.
  FakeSource source(200000, 10000);
  auto copied = copy_within_budget(
      source,
      [](std::span<const std::uint8_t>) -> std::expected<void, ArchiveError> {
        return std::unexpected(ArchiveError::io("disk full"));
      },
      budget, 200);
  ASSERT_FALSE(copied);
  EXPECT_EQ(fmt_archive_error(copied.error()), "Archive I/O fault: disk full");
}

}  // namespace
}  // namespace dravik::core::archive
