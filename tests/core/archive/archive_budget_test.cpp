/*
 * Pins down the limits that guard archive unpacking: bytes, entries and compression ratio, with
 * their error texts and their environment settings. A budget carries its limits together with
 * counters that its copies share. Counting an entry and adding to the totals change those
 * counters, while checking a single entry only projects what the totals would become. The named
 * budgets take limits from environment variables, so these tests set or clear the variables before
 * building one.
 */
#include "core/archive/archive_budget.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/archive/archive_error.hpp"
#include "core/archive/env_limit.hpp"
#include "tests/fixtures/scoped_env.hpp"

namespace dravik::core::archive {
namespace {

using Kind = ArchiveError::Kind;
// As a byte ceiling this can never be breached, because totals stop at this same value. Tests use
// it to leave only the ratio or the entry count in play.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using tests::ScopedEnv;

// The payload and tally factories take the limit first and the actual amount second, while their
// texts print the actual amount first. The ratio factory takes ratio, limit, decompressed and
// compressed size, here 1000000 / 2500 = 400.
TEST(ArchiveErrorTest, MessagesHaveTheirExactWording) {
  struct Case {
    ArchiveError error;
    const char* message;
  } cases[] = {
      {ArchiveError::payload_ceiling(100, 150), "Archive payload (150 bytes) breaches uncompressed ceiling of 100 bytes"},
      {ArchiveError::ratio_exceeded(400, 200, 1000000, 2500),
       "Decompression ratio 400:1 exceeds ceiling 200:1 (1000000 decompressed from 2500 bytes; potential zip bomb)"},
      {ArchiveError::entry_tally(50000, 50001), "Archive file tally (50001) exceeds maximum allowance of 50000 entries"},
      {ArchiveError::zip_slip("../evil"), "Zip slip directory traversal blocked: ../evil"},
      {ArchiveError::dangerous_link("link"), "Dangerous symlink or hardlink entry rejected: link"},
      {ArchiveError::io("disk full"), "Archive I/O fault: disk full"},
      {ArchiveError::malformed("bad header"), "Corrupt or malformed archive format: bad header"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_archive_error(c.error), c.message);
}

// The limit itself is allowed: 50000 calls pass and the next one fails. The counter goes up before
// the comparison and isn't taken back, so a further call reports 50002.
TEST(CountArchiveEntryTest, TheEntryPastTheLimitFailsAndStaysCounted) {
  ArchiveBudget budget(kMax, 200, 50000);
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(count_archive_entry(*budget.counters, 50000)) << i;
  auto over = count_archive_entry(*budget.counters, 50000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::EntryTally);
  EXPECT_EQ(over.error().limit, 50000u);
  EXPECT_EQ(over.error().count, 50001u);
  EXPECT_EQ(budget.counters->snapshot().entry_count, 50001u);
  EXPECT_EQ(count_archive_entry(*budget.counters, 50000).error().count, 50002u);
}

// One entry is counted through each copy, which uses up the limit of 2. The third fails whichever
// copy it goes through, so passing a budget by value doesn't grant a new allowance.
TEST(CountArchiveEntryTest, CopiesShareOneSetOfCounters) {
  ArchiveBudget budget(kMax, 200, 2);
  ArchiveBudget copy = budget;
  ASSERT_TRUE(count_archive_entry(*budget.counters, 2));
  ASSERT_TRUE(count_archive_entry(*copy.counters, 2));
  EXPECT_FALSE(count_archive_entry(*budget.counters, 2));
  EXPECT_EQ(copy.counters->snapshot().entry_count, 3u);
}

TEST(CheckArchiveEntryTest, RatioIsJudgedFrom65536Bytes) {
  ArchiveBudget budget(kMax, 200, 10);
  // The ratio here is 65535:1, far above 200, but entries under 65536 bytes are not judged by
  // ratio. One byte more and the same entry is refused.
  EXPECT_TRUE(check_archive_entry(budget, "a.bin", 65535, 1));
  auto bomb = check_archive_entry(budget, "a.bin", 65536, 1);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(fmt_archive_error(bomb.error()),
            "Decompression ratio 65536:1 exceeds ceiling 200:1 (65536 decompressed from 1 bytes; potential zip bomb)");
  EXPECT_TRUE(check_archive_entry(budget, "a.bin", 1 << 30, 0)) << "nothing compressed: ratio not judged";
}

TEST(CheckArchiveEntryTest, TextSuffixesRaiseTheRatioLimitCaseInsensitively) {
  ArchiveBudget budget(kMax, 200, 10);
  // Both entries unpack at 400:1. The JSON suffix lifts the limit from 200 to 500, so it passes,
  // while the jar keeps 200 and fails.
  EXPECT_TRUE(check_archive_entry(budget, "config/SETTINGS.JSON", 1000000, 2500));
  auto jar = check_archive_entry(budget, "mods/big.jar", 1000000, 2500);
  ASSERT_FALSE(jar);
  EXPECT_EQ(jar.error().kind, Kind::RatioExceeded);
  EXPECT_EQ(jar.error().ratio, 400u);
  EXPECT_EQ(jar.error().limit, 200u);
  // 200.9 rounds down to 200, which the limit allows.
  EXPECT_TRUE(check_archive_entry(budget, "x.bin", 200900, 1000));
}

TEST(CheckArchiveEntryTest, CeilingWinsOverRatioAndNothingIsStored) {
  ArchiveBudget budget(1000, 200, 10);
  // Puts 600 bytes on the shared counters. A 500-byte entry then projects to 1100 and is refused,
  // while 400 lands exactly on 1000 and passes.
  ASSERT_TRUE(check_archive_totals(*budget.counters, 1000, 600, 600, 200));
  auto over = check_archive_entry(budget, "a.bin", 500, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(fmt_archive_error(over.error()), "Archive payload (1100 bytes) breaches uncompressed ceiling of 1000 bytes");
  EXPECT_EQ(check_archive_entry(budget, "a.bin", 500, 1).error().total, 1100u) << "checking twice gives the same answer";
  EXPECT_TRUE(check_archive_entry(budget, "a.bin", 400, 1));
  // Still 600 after three checks, since a check adds nothing. Bytes enter the totals only through
  // check_archive_totals.
  EXPECT_EQ(budget.counters->snapshot().total_uncompressed, 600u);
}

TEST(CheckArchiveEntryTest, ProjectionSaturatesInsteadOfWrapping) {
  // The ceiling has to be one below the maximum, otherwise even a saturated total could not exceed
  // it.
  ArchiveBudget budget(kMax - 1, 200, 10);
  ASSERT_TRUE(check_archive_totals(*budget.counters, kMax, 10, 10, 200));
  // With 10 bytes already counted, 10 + (kMax - 5) would wrap around to 4 and slip under the
  // ceiling. Stopping at kMax keeps the entry refused. The compressed size of 0 keeps the ratio
  // out of it.
  auto over = check_archive_entry(budget, "a.bin", kMax - 5, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().total, kMax);
}

// Text names get the larger of the given limit and 500, so 800 stays 800 and 0 becomes 500. Only
// the end of the name counts, dot included: neither "json" nor "a.json.gz" qualifies.
TEST(EntryRatioLimitTest, TextNamesGetAtLeast500) {
  struct Case {
    std::uint64_t limit;
    const char* name;
    std::uint64_t expected;
  } cases[] = {
      {200, "a.json", 500},       {200, "A.TOML", 500},     {200, "x.yaml", 500},   {200, "x.yml", 500},
      {200, "notes.txt", 500},    {200, "pack.mcmeta", 500}, {200, "en.lang", 500},  {200, "s.properties", 500},
      {200, "m.cfg", 500},        {200, "p.xml", 500},      {200, "i.html", 500},   {200, "a.js", 500},
      {200, "a.ts", 500},         {200, "d.csv", 500},      {800, "big.txt", 800},  {200, "mod.jar", 200},
      {200, "json", 200},         {200, "a.json.gz", 200},  {200, "a.JSon", 500},   {0, "x.txt", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_ratio_limit(c.limit, c.name), c.expected) << c.name;
}

TEST(CheckArchiveTotalsTest, KeepsAmountsAddedEvenWhenItFails) {
  ArchiveBudget budget(100000, 200, 10);
  // The amounts are added before they are judged and stay in after a failure. Even a single
  // further byte then fails with 150001, so a budget that is over its ceiling doesn't recover. The
  // compressed 1000 is kept as well.
  auto over = check_archive_totals(*budget.counters, 100000, 150000, 1000, 200);
  ASSERT_FALSE(over);
  EXPECT_EQ(fmt_archive_error(over.error()),
            "Archive payload (150000 bytes) breaches uncompressed ceiling of 100000 bytes");
  auto later = check_archive_totals(*budget.counters, 100000, 1, 0, 200);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().total, 150001u);
  auto totals = budget.counters->snapshot();
  EXPECT_EQ(totals.total_uncompressed, 150001u);
  EXPECT_EQ(totals.total_compressed, 1000u);
}

TEST(CheckArchiveTotalsTest, RatioOnTheRunningTotals) {
  ArchiveBudget budget(kMax, 200, 10);
  EXPECT_TRUE(check_archive_totals(*budget.counters, kMax, 65535, 1, 200)) << "below 65536 in total";
  // This call alone adds one byte and nothing compressed. It fails because the sums are judged:
  // 65535 + 1 reaches the 65536 threshold, with one compressed byte in total.
  auto tripped = check_archive_totals(*budget.counters, kMax, 1, 0, 200);
  ASSERT_FALSE(tripped);
  EXPECT_EQ(fmt_archive_error(tripped.error()),
            "Decompression ratio 65536:1 exceeds ceiling 200:1 (65536 decompressed from 1 bytes; potential zip bomb)");
  ArchiveBudget fresh(kMax, 200, 10);
  EXPECT_TRUE(check_archive_totals(*fresh.counters, kMax, 1 << 20, 0, 200)) << "nothing compressed counted yet";
}

TEST(CheckArchiveTotalsTest, CountersSaturate) {
  ArchiveBudget budget(kMax, kMax, 10);
  ASSERT_TRUE(check_archive_totals(*budget.counters, kMax, kMax - 1, kMax - 1, kMax));
  // kMax - 1 plus 10 would wrap to 8. Both counters stop at kMax instead, which still passes
  // because a total equal to the ceiling is allowed.
  ASSERT_TRUE(check_archive_totals(*budget.counters, kMax, 10, 10, kMax));
  EXPECT_EQ(budget.counters->snapshot().total_uncompressed, kMax);
  EXPECT_EQ(budget.counters->snapshot().total_compressed, kMax);
}

// Anything that isn't a plain number yields the fallback 77, and so does a number too large for 64
// bits, which is not clamped. Surrounding white space, Unicode spaces included, and a single plus
// sign are accepted. Zero is a real value, not a sign for unset, and twenty zeros are fine because
// the value counts, not the number of digits.
TEST(EnvLimitTest, ParsesOnlyPlainDecimalNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  } cases[] = {
      {std::nullopt, 77},
      {"123", 123},
      {"  +42  ", 42},
      {"\t9\n", 9},
      {"\xC2\xA0" "15\xE3\x80\x80", 15},  // NBSP before, ideographic space after
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 77},
      {"00000000000000000000", 0},
      {"99999999999999999999", 77},
      {"-5", 77},
      {"+", 77},
      {"++5", 77},
      {"", 77},
      {"   ", 77},
      {"12abc", 77},
      {"1 2", 77},
      {"0x10", 77},
      {"1_000", 77},
      {"\xFF" "12", 77},
      {"\xD9\xA3", 77},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) {
    // Set anew for each case. An empty optional means the variable is absent, which differs from
    // being set to an empty text, though both give the fallback.
    ScopedEnv env("DRAVIK_TEST_LIMIT", c.value);
    EXPECT_EQ(env_limit_u64("DRAVIK_TEST_LIMIT", 77), c.expected) << (c.value ? *c.value : "<unset>");
    EXPECT_EQ(env_limit_usize("DRAVIK_TEST_LIMIT", 77), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

TEST(NamedBudgetTest, DefaultsPerUse) {
  // Clears all five variables, so that settings on the machine running the tests can't change the
  // defaults.
  ScopedEnv a("ZIP_MAX_SERVER_UNCOMPRESSED_BYTES", std::nullopt), b("ZIP_MAX_SERVER_FILE_ENTRIES", std::nullopt),
      c("ZIP_MAX_COMPRESSION_RATIO", std::nullopt), d("ZIP_MAX_UNCOMPRESSED_BYTES", std::nullopt),
      e("ZIP_MAX_FILE_ENTRIES", std::nullopt);
  // The byte limits are 1 TiB for a server import and 10 GiB for the other uses. Only a backup
  // restore goes without a ratio limit.
  struct Case {
    ArchiveBudget budget;
    std::uint64_t bytes, ratio, entries;
  } cases[] = {
      {ArchiveBudget::for_server_import(), 1099511627776ULL, 200, 2000000},
      {ArchiveBudget::for_backup_restore(), 10737418240ULL, kNoRatioLimit, 50000},
      {ArchiveBudget::for_self_update(), 10737418240ULL, 200, 50000},
      {ArchiveBudget::for_pack_import(), 10737418240ULL, 200, 50000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.budget.max_uncompressed_bytes, c.bytes);
    EXPECT_EQ(c.budget.max_compression_ratio, c.ratio);
    EXPECT_EQ(c.budget.max_file_entries, c.entries);
    EXPECT_EQ(c.budget.counters->snapshot().entry_count, 0u);
  }
}

TEST(NamedBudgetTest, VariablesAreReadAtEveryCall) {
  // Each variable gets a different value, so a budget that reads the wrong one shows up in the
  // comparisons below.
  ScopedEnv a("ZIP_MAX_SERVER_UNCOMPRESSED_BYTES", "1000"), b("ZIP_MAX_SERVER_FILE_ENTRIES", "7"),
      c("ZIP_MAX_COMPRESSION_RATIO", "30"), d("ZIP_MAX_UNCOMPRESSED_BYTES", "2000"), e("ZIP_MAX_FILE_ENTRIES", "9");
  auto server = ArchiveBudget::for_server_import();
  EXPECT_EQ(server.max_uncompressed_bytes, 1000u);
  EXPECT_EQ(server.max_file_entries, 7u);
  EXPECT_EQ(server.max_compression_ratio, 30u);
  auto backup = ArchiveBudget::for_backup_restore();
  EXPECT_EQ(backup.max_uncompressed_bytes, 2000u);
  EXPECT_EQ(backup.max_file_entries, 9u);
  EXPECT_EQ(backup.max_compression_ratio, kNoRatioLimit) << "a restore judges no ratio, whatever the variable says";
  EXPECT_EQ(ArchiveBudget::for_self_update().max_uncompressed_bytes, 2000u);
  // Pack import keeps its defaults although the byte and entry variables are set to 2000 and 9.
  auto pack = ArchiveBudget::for_pack_import();
  EXPECT_EQ(pack.max_uncompressed_bytes, 10737418240ULL);
  EXPECT_EQ(pack.max_file_entries, 50000u);

  // The previous restore budget saw 9 for this variable. Getting 11 now shows that the value isn't
  // remembered between calls. This object is destroyed before the outer ones, so the settings
  // unwind in reverse order.
  ScopedEnv changed("ZIP_MAX_FILE_ENTRIES", "11");
  EXPECT_EQ(ArchiveBudget::for_backup_restore().max_file_entries, 11u);
}

}  // namespace
}  // namespace dravik::core::archive
