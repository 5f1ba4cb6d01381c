#include "core/archive/zip_extractor.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/archive/zip_test_support.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::archive {
namespace {

namespace stdfs = std::filesystem;
using Kind = ArchiveError::Kind;
using testing::fixture_lines;
using testing::zip_fixture;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

ArchiveBudget roomy_budget() { return ArchiveBudget(kUnlimited, 200, 1000); }

std::string describe(const std::expected<ExtractSummary, ArchiveError>& r) {
  return r ? "success" : fmt_archive_error(r.error());
}

mode_t full_mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

class ExtractMethodTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtractMethodTest, WritesExactContent) {
  tests::TempDir tmp;
  auto budget = roomy_budget();
  auto done = extract_zip(zip_fixture(fmt::format("{}.zip", GetParam())), tmp / "out", budget, {});
  ASSERT_TRUE(done) << describe(done);
  const std::string hello = fmt::format("Hello from {}!\n", GetParam());
  EXPECT_EQ(tests::read_file(tmp / "out/hello.txt"), hello);
  EXPECT_EQ(tests::read_file(tmp / "out/data/lines.txt"), fixture_lines());
  EXPECT_EQ(done->files, 2u);
  EXPECT_EQ(done->bytes_written, hello.size() + 22000);
  EXPECT_EQ(budget.counters->snapshot().total_uncompressed, hello.size() + 22000);
  EXPECT_EQ(budget.counters->snapshot().entry_count, 2u);
}

INSTANTIATE_TEST_SUITE_P(Methods, ExtractMethodTest,
                         ::testing::Values("stored", "deflate", "bzip2", "lzma", "xz", "zstd", "deflate64"));

TEST(ExtractZipTest, CreatesFoldersAndKeepsTheExecuteBit) {
  tests::TempDir tmp;
  auto budget = roomy_budget();
  auto done = extract_zip(zip_fixture("layout.zip"), tmp / "out", budget, {});
  ASSERT_TRUE(done) << describe(done);
  EXPECT_EQ(done->folders, 2u);
  EXPECT_EQ(done->files, 2u);
  EXPECT_TRUE(stdfs::is_directory(tmp / "out/docs/guide"));
  EXPECT_EQ(tests::read_file(tmp / "out/docs/guide/intro.md"), "# Intro\n");
  EXPECT_EQ(tests::read_file(tmp / "out/bin/start.sh"), "#!/bin/sh\necho start\n");
  EXPECT_TRUE(S_ISREG(full_mode_of(tmp / "out/bin/start.sh")));
  EXPECT_NE(full_mode_of(tmp / "out/bin/start.sh") & S_IXUSR, 0u);
  EXPECT_EQ(full_mode_of(tmp / "out/docs/guide/intro.md") & 0111, 0u);
}

TEST(ExtractZipTest, StructuralVariantsExtract) {
  struct Case {
    const char* fixture;
    const char* file;
    std::string content;
  } cases[] = {
      {"zip64.zip", "second.txt", "second ZIP64 entry\n"},
      {"zip64_forced.zip", "forced.txt", fixture_lines()},
      {"data_descriptor.zip", "streamed.txt", fixture_lines()},
      {"data_descriptor.zip", "small.txt", "written without seeking\n"},
      {"cp437.zip", "m\xC3\xBCller.txt", "cp437 name\n"},
      {"comment.zip", "hello.txt", "behind a comment\n"},
  };
  for (const auto& c : cases) {
    tests::TempDir tmp;
    auto budget = roomy_budget();
    auto done = extract_zip(zip_fixture(c.fixture), tmp.path(), budget, {});
    ASSERT_TRUE(done) << c.fixture << ": " << describe(done);
    EXPECT_EQ(tests::read_file(tmp / c.file), c.content) << c.fixture;
  }
}

TEST(ExtractZipTest, HostileArchivesAreRefused) {
  struct Case {
    const char* fixture;
    Kind kind;
    const char* message;
  } cases[] = {
      {"slip_parent.zip", Kind::ZipSlip, "Zip slip directory traversal blocked: ../evil"},
      {"slip_absolute.zip", Kind::ZipSlip, "Zip slip directory traversal blocked: /abs"},
      {"slip_nested.zip", Kind::ZipSlip, "Zip slip directory traversal blocked: a/../../b"},
      {"symlink.zip", Kind::DangerousLink, "Dangerous symlink or hardlink entry rejected: link"},
      {"bomb.zip", Kind::RatioExceeded,
       "Decompression ratio 1028:1 exceeds ceiling 200:1 (8388608 decompressed from 8157 bytes; potential zip bomb)"},
      {"encrypted.zip", Kind::Malformed, "Corrupt or malformed archive format: entry 'secret.txt' is encrypted"},
      {"truncated.zip", Kind::Malformed,
       "Corrupt or malformed archive format: no end of central directory record found; this is not a ZIP archive"},
      {"cut_directory.zip", Kind::Malformed,
       "Corrupt or malformed archive format: the central directory is cut short after 2 of 3 entries"},
      {"directory_past_end.zip", Kind::Malformed,
       "Corrupt or malformed archive format: the central directory lies outside the file"},
      {"offset_past_end.zip", Kind::Malformed,
       "Corrupt or malformed archive format: entry 'far.txt' lies outside the archive's data"},
      {"overlapping.zip", Kind::Malformed,
       "Corrupt or malformed archive format: entry 'two.txt' overlaps another entry's data"},
  };
  for (const auto& c : cases) {
    tests::TempDir tmp;
    auto budget = roomy_budget();
    auto done = extract_zip(zip_fixture(c.fixture), tmp / "a/b/out", budget, {});
    ASSERT_FALSE(done) << c.fixture;
    EXPECT_EQ(done.error().kind, c.kind) << c.fixture;
    EXPECT_EQ(fmt_archive_error(done.error()), c.message) << c.fixture;
    for (const char* escaped : {"evil", "a/b/evil", "b", "a/b/b", "abs", "outside"})
      EXPECT_FALSE(stdfs::exists(tmp / escaped)) << c.fixture << " wrote " << escaped;
  }
}

TEST(ExtractZipTest, EntryLimitComesFromTheEnvironment) {
  const char* old = std::getenv("ZIP_MAX_FILE_ENTRIES");
  const std::string saved = old ? old : "";
  ::setenv("ZIP_MAX_FILE_ENTRIES", " 3 ", 1);
  auto budget = ArchiveBudget::for_backup_restore();
  if (old) ::setenv("ZIP_MAX_FILE_ENTRIES", saved.c_str(), 1);
  else ::unsetenv("ZIP_MAX_FILE_ENTRIES");

  tests::TempDir tmp;
  auto done = extract_zip(zip_fixture("many.zip"), tmp.path(), budget, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(fmt_archive_error(done.error()), "Archive file tally (4) exceeds maximum allowance of 3 entries");
  EXPECT_TRUE(stdfs::exists(tmp / "file2.txt"));
  EXPECT_FALSE(stdfs::exists(tmp / "file3.txt"));
}

TEST(ExtractZipTest, AnEntryStopsAtItsDeclaredSize) {
  // Each declares less than it holds: the deflated one 16 of 4 MiB (far past
  // the ratio limit too), the stored one 1000 of 256 KiB (ratio 1, so only
  // the size gives it away). Nothing past the declared size reaches the disk.
  struct Case {
    const char* fixture;
    const char* entry;
    std::uint64_t declared;
  };
  for (const Case& c : {Case{"understated.zip", "zeros.bin", 16}, Case{"understated_stored.zip", "pattern.bin", 1000}}) {
    SCOPED_TRACE(c.fixture);
    tests::TempDir tmp;
    auto budget = roomy_budget();
    auto done = extract_zip(zip_fixture(c.fixture), tmp.path(), budget, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::Malformed) << describe(done);
    EXPECT_EQ(done.error().text,
              fmt::format("entry '{}' holds more than the {} bytes the archive declares", c.entry, c.declared));
    EXPECT_LE(stdfs::file_size(tmp / c.entry), c.declared);
    EXPECT_LE(budget.counters->snapshot().total_uncompressed, c.declared + 1);
  }
}

TEST(ExtractZipTest, ADeclaredCompressedSizeOfZeroInflatesNothing) {
  tests::TempDir tmp;
  auto budget = roomy_budget();
  auto done = extract_zip(zip_fixture("declared_zero.zip"), tmp.path(), budget, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::Malformed) << describe(done);
  EXPECT_EQ(stdfs::file_size(tmp / "zeros.bin"), 0u);
  EXPECT_EQ(budget.counters->snapshot().total_uncompressed, 0u);
}

TEST(ExtractZipTest, LinkPoliciesAreTheCallersChoice) {
  tests::TempDir tmp;
  auto budget = roomy_budget();
  LinkPolicy plain{LinkPolicy::Action::WriteAsPlainFile, {}};
  auto done = extract_zip(zip_fixture("symlink.zip"), tmp / "plain", budget, plain);
  ASSERT_TRUE(done) << describe(done);
  EXPECT_TRUE(S_ISREG(full_mode_of(tmp / "plain/link")));
  EXPECT_EQ(tests::read_file(tmp / "plain/link"), "../../outside");

  auto budget2 = roomy_budget();
  LinkPolicy custom{LinkPolicy::Action::Refuse, [](std::string_view name) {
                      return ArchiveError::malformed(fmt::format("packs may not hold links ({})", name));
                    }};
  auto refused = extract_zip(zip_fixture("symlink.zip"), tmp / "custom", budget2, custom);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_archive_error(refused.error()), "Corrupt or malformed archive format: packs may not hold links (link)");
  EXPECT_EQ(tests::read_file(tmp / "custom/readme.txt"), "before the link\n");
}

TEST(ExtractZipTest, LinksPlantedInTheTargetAreNeverFollowed) {
  tests::TempDir tmp;
  const auto outside = tmp / "outside";
  stdfs::create_directories(outside);
  tmp.write("outside/victim.txt", "original\n");
  stdfs::create_directories(tmp / "target");
  stdfs::create_symlink(outside / "victim.txt", tmp / "target/victim.txt");
  stdfs::create_directory_symlink(outside, tmp / "target/escape");

  auto budget = roomy_budget();
  auto done = extract_zip(zip_fixture("planted.zip"), tmp / "target", budget, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(fmt_archive_error(done.error()), "Zip slip directory traversal blocked: escape/payload.txt");
  // The link named like the first entry was replaced, not written through.
  EXPECT_TRUE(S_ISREG(full_mode_of(tmp / "target/victim.txt")));
  EXPECT_EQ(tests::read_file(tmp / "target/victim.txt"), "replaced\n");
  EXPECT_EQ(tests::read_file(outside / "victim.txt"), "original\n");
  EXPECT_FALSE(stdfs::exists(outside / "payload.txt"));
}

TEST(ExtractZipTest, BudgetIsSharedAcrossArchivesOfOneUnpacking) {
  tests::TempDir tmp;
  ArchiveBudget budget(30000, 200, 1000);
  ASSERT_TRUE(extract_zip(zip_fixture("deflate.zip"), tmp / "one", budget, {}));
  auto second = extract_zip(zip_fixture("deflate.zip"), tmp / "two", budget, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt_archive_error(second.error()),
            "Archive payload (44040 bytes) breaches uncompressed ceiling of 30000 bytes");
}

TEST(ExtractZipTest, TargetThatCannotBeCreatedIsAnIoError) {
  tests::TempDir tmp;
  tmp.write("file", "x");
  auto budget = roomy_budget();
  auto done = extract_zip(zip_fixture("deflate.zip"), tmp / "file/out", budget, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::Io);
}

}  // namespace
}  // namespace dravik::core::archive
