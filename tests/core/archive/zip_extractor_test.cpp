/*
 * Runs extract_zip on prepared and freshly built archives, then checks the returned summary or
 * error, the budget's counters and what really lies on disk. The first tests hand it an archive
 * path; the later ones go through extract_with, which opens a ZipReader and sets a worker count,
 * so that runs with several workers can be held against the result of one thread. An ArchiveBudget
 * keeps its totals across calls, so a test builds a new one for each run unless the carrying over
 * is what it tests. Refused archives are checked for leftovers too: entries before the failing one
 * stay written, while later ones must be absent.
 */
#include "core/archive/zip_extractor.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/archive/zip_reader.hpp"
#include "tests/core/archive/zip_test_support.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/zip_builder.hpp"

namespace dravik::core::archive {
namespace {

namespace stdfs = std::filesystem;
using Kind = ArchiveError::Kind;
using testing::fixture_lines;
using testing::zip_fixture;

// The largest 64-bit value, so the byte ceiling can't be what stops a test that uses it; the ratio
// and entry limits still can.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The arguments are byte ceiling, compression ratio and entry count, in that order. Call it again
// for each extraction: the returned budget counts what it has admitted, and a reused one would
// start the next run with old totals.
ArchiveBudget roomy_budget() { return ArchiveBudget(kUnlimited, 200, 1000); }

// Made to be streamed into assertions on results that may hold either outcome; the error is read
// only when there is no value, as error() requires.
std::string describe(const std::expected<ExtractSummary, ArchiveError>& r) {
  return r ? "success" : fmt_archive_error(r.error());
}

// Uses lstat so that a symlink shows up as a link and not as the file it points to; S_ISREG on the
// result therefore proves a real file was written. If lstat fails, the mode is 0, which fails
// S_ISREG as well.
mode_t full_mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

class ExtractMethodTest : public ::testing::TestWithParam<const char*> {};

// The parameter names both the fixture and the word inside its hello.txt, so a mixed-up archive
// would fail on content.
TEST_P(ExtractMethodTest, WritesExactContent) {
  tests::TempDir tmp;
  auto budget = roomy_budget();
  auto done = extract_zip(zip_fixture(fmt::format("{}.zip", GetParam())), tmp / "out", budget, {});
  ASSERT_TRUE(done) << describe(done);
  const std::string hello = fmt::format("Hello from {}!\n", GetParam());
  EXPECT_EQ(tests::read_file(tmp / "out/hello.txt"), hello);
  EXPECT_EQ(tests::read_file(tmp / "out/data/lines.txt"), fixture_lines());
  EXPECT_EQ(done->files, 2u);
  // For deflate, "Hello from deflate!\n" is 20 bytes and lines.txt 22000, which makes 22020. The
  // summary and the budget's counters must both arrive at this sum.
  EXPECT_EQ(done->bytes_written, hello.size() + 22000);
  EXPECT_EQ(budget.counters->snapshot().total_uncompressed, hello.size() + 22000);
  EXPECT_EQ(budget.counters->snapshot().entry_count, 2u);
}

INSTANTIATE_TEST_SUITE_P(Methods, ExtractMethodTest,
                         ::testing::Values("stored", "deflate", "bzip2", "lzma", "xz", "zstd", "deflate64"));

// The archive has entries for docs/ and docs/guide/ but none for bin/, which must be created as
// the parent of start.sh. The folder count of 2 shows that such implied parents are not counted.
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
  // For the script just the owner's execute bit is required, while intro.md must have none of the
  // three (0111).
  EXPECT_NE(full_mode_of(tmp / "out/bin/start.sh") & S_IXUSR, 0u);
  EXPECT_EQ(full_mode_of(tmp / "out/docs/guide/intro.md") & 0111, 0u);
}

// Each row checks one file, so data_descriptor.zip is listed twice and unpacked twice. The
// expected name of the cp437 row is UTF-8 although the archive stores it in the older code page.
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

// The messages are compared in full because they carry the offending name or numbers. In the bomb
// row the quotient is cut to a whole number: 8388608 / 8157 is 1028.39, reported as 1028:1.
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
      {"encrypted.zip", Kind::Malformed,
       "Corrupt or malformed archive format: unsupported Zip archive: Password required to decrypt file"},
      {"truncated.zip", Kind::Malformed,
       "Corrupt or malformed archive format: no end of central directory record found; this is not a ZIP archive"},
      {"cut_directory.zip", Kind::Malformed,
       "Corrupt or malformed archive format: the central directory is cut short after 2 of 3 entries"},
      {"directory_past_end.zip", Kind::Malformed,
       "Corrupt or malformed archive format: the central directory lies outside the file"},
      {"offset_past_end.zip", Kind::Malformed,
       "Corrupt or malformed archive format: entry 'far.txt' lies outside the archive's data"},
      {"overlapping.zip", Kind::Malformed,
       "Corrupt or malformed archive format: invalid Zip archive: entry 'two.txt' overlaps another entry's data"},
  };
  for (const auto& c : cases) {
    tests::TempDir tmp;
    auto budget = roomy_budget();
    // The target sits three levels deep so that climbing names would still land inside the
    // temporary folder, where they can be looked for: from a/b/out, "../evil" would become
    // a/b/evil and "a/../../b" would become a/b/b.
    auto done = extract_zip(zip_fixture(c.fixture), tmp / "a/b/out", budget, {});
    ASSERT_FALSE(done) << c.fixture;
    EXPECT_EQ(done.error().kind, c.kind) << c.fixture;
    EXPECT_EQ(fmt_archive_error(done.error()), c.message) << c.fixture;
    for (const char* escaped : {"evil", "a/b/evil", "b", "a/b/b", "abs", "outside"})
      EXPECT_FALSE(stdfs::exists(tmp / escaped)) << c.fixture << " wrote " << escaped;
  }
}

// The blanks around the 3 must be tolerated when the variable is read.
TEST(ExtractZipTest, EntryLimitComesFromTheEnvironment) {
  const char* old = std::getenv("ZIP_MAX_FILE_ENTRIES");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::string saved = old ? old : "";
  ::setenv("ZIP_MAX_FILE_ENTRIES", " 3 ", 1);
  // Has to run while the variable is set, since the limit is taken from it here and kept in the
  // budget.
  auto budget = ArchiveBudget::for_backup_restore();
  // Restored before the first ASSERT, which would leave the function on failure and let the
  // changed limit leak into other tests of the process. A variable that was unset before is unset
  // again, not left empty.
  if (old) ::setenv("ZIP_MAX_FILE_ENTRIES", saved.c_str(), 1);
  else ::unsetenv("ZIP_MAX_FILE_ENTRIES");

  tests::TempDir tmp;
  auto done = extract_zip(zip_fixture("many.zip"), tmp.path(), budget, {});
  ASSERT_FALSE(done);
  // The archive has five entries. file0 to file2 use up the allowance, and the fourth raises the
  // tally to 4 and is refused before its file is created.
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
    // The partly written file stays on disk after the failure, so its size can be measured;
    // file_size throws if it is absent.
    EXPECT_LE(stdfs::file_size(tmp / c.entry), c.declared);
    // One byte past the declared size is enough to prove the entry lies, so at most 17 bytes are
    // counted for the one declaring 16.
    EXPECT_LE(budget.counters->snapshot().total_uncompressed, c.declared + 1);
  }
}

// The output file exists but is empty, and the counters stay at 0: with no compressed bytes to
// read, the decoder yields nothing and the entry fails as malformed.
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
  // With this action the link's stored target becomes the content of an ordinary file, so no link
  // appears on disk.
  LinkPolicy plain{LinkPolicy::Action::WriteAsPlainFile, {}};
  auto done = extract_zip(zip_fixture("symlink.zip"), tmp / "plain", budget, plain);
  ASSERT_TRUE(done) << describe(done);
  EXPECT_TRUE(S_ISREG(full_mode_of(tmp / "plain/link")));
  EXPECT_EQ(tests::read_file(tmp / "plain/link"), "../../outside");

  auto budget2 = roomy_budget();
  // The callback gets the entry's name and builds the error to return, in place of the standard
  // message about dangerous links.
  LinkPolicy custom{LinkPolicy::Action::Refuse, [](std::string_view name) {
                      return ArchiveError::malformed(fmt::format("packs may not hold links ({})", name));
                    }};
  auto refused = extract_zip(zip_fixture("symlink.zip"), tmp / "custom", budget2, custom);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_archive_error(refused.error()), "Corrupt or malformed archive format: packs may not hold links (link)");
  // readme.txt comes before the link in the archive. A refusal doesn't roll back what was already
  // written.
  EXPECT_EQ(tests::read_file(tmp / "custom/readme.txt"), "before the link\n");
}

// Tries a link in both positions: as the file itself (victim.txt) and as a folder on the way to it
// (escape). The first is replaced by a regular file, the second makes the extraction fail.
TEST(ExtractZipTest, LinksPlantedInTheTargetAreNeverFollowed) {
  tests::TempDir tmp;
  const auto outside = tmp / "outside";
  stdfs::create_directories(outside);
  tmp.write("outside/victim.txt", "original\n");
  stdfs::create_directories(tmp / "target");
  stdfs::create_symlink(outside / "victim.txt", tmp / "target/victim.txt");
  // Following this link would put escape/payload.txt into the outside folder, although the entry's
  // name contains no "..".
  stdfs::create_directory_symlink(outside, tmp / "target/escape");

  auto budget = roomy_budget();
  auto done = extract_zip(zip_fixture("planted.zip"), tmp / "target", budget, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(fmt_archive_error(done.error()), "Zip slip directory traversal blocked: escape/payload.txt");
  // The link named like the first entry was replaced, not written through.
  EXPECT_TRUE(S_ISREG(full_mode_of(tmp / "target/victim.txt")));
  EXPECT_EQ(tests::read_file(tmp / "target/victim.txt"), "replaced\n");
  // Had the entry been written through the link, this file would now read "replaced".
  EXPECT_EQ(tests::read_file(outside / "victim.txt"), "original\n");
  EXPECT_FALSE(stdfs::exists(outside / "payload.txt"));
}

// The first run leaves 22020 bytes counted. The second archive's hello.txt brings that to 22040,
// still allowed, and lines.txt would bring it to 44040, above 30000. A budget per archive would
// have let both through.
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
  // A regular file can't have children, so creating file/out must fail. That is reported as an I/O
  // error, apart from faults of the archive.
  tmp.write("file", "x");
  auto budget = roomy_budget();
  auto done = extract_zip(zip_fixture("deflate.zip"), tmp / "file/out", budget, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::Io);
}

// The overload handed an open reader, as the server import calls it.
std::expected<ExtractSummary, ArchiveError> extract_with(const stdfs::path& zip, const stdfs::path& out,
                                                         ArchiveBudget& budget, std::size_t workers,
                                                         const LinkPolicy& links = {}) {
  // Opened anew for each call and kept alive until extract_zip returns. A failure to open comes
  // back in the same error type, so callers need no separate check.
  auto reader = ZipReader::open(zip);
  if (!reader) return std::unexpected(reader.error());
  return extract_zip(*reader, out, budget, links, ExtractOptions{workers});
}

// Every file and folder beneath `root`: a folder, or a file's content.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  // The map sorts by path, so the unspecified order of the directory walk doesn't matter when two
  // trees are compared.
  std::map<std::string, std::string> tree;
  for (const auto& item : stdfs::recursive_directory_iterator(root)) {
    const auto rel = stdfs::relative(item.path(), root).generic_string();
    // The prefix keeps the two kinds apart: a file whose content is "folder" is stored as "file
    // folder".
    tree[rel] = item.is_directory() ? "folder" : "file " + tests::read_file(item.path());
  }
  return tree;
}

// Bytes that deflate a little (a ratio far under 200), different per seed.
std::string varied_bytes(std::size_t size, std::uint32_t seed) {
  std::string out;
  out.reserve(size);
  // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same bytes on every
  // run and platform.
  std::uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1664525u + 1013904223u;
    // The top byte of the state picks one of 16 letters, 'a' to 'p'. With seed 0 the state starts
    // at 1, becomes 1015568748, whose top byte is 60; 60 % 16 is 12, giving 'm'. Sixteen letters
    // hold four bits of information per byte, so deflate gains roughly a factor of two.
    out += static_cast<char>('a' + (state >> 24) % 16);
  }
  return out;
}

// Offsets of the `index`th local header and central record in an archive build_zip made.
std::pair<std::size_t, std::size_t> headers_of(const std::string& zip, std::size_t index) {
  // The first local header starts the archive, hence 0. Each search begins 4 bytes after the last
  // match so that it can't find the same signature again. The index must be below the number of
  // entries, and member data must not contain either signature, or the offsets will be wrong.
  std::size_t local = 0;
  for (std::size_t i = 0; i < index; ++i) local = zip.find(std::string("PK\x03\x04", 4), local + 4);
  std::size_t central = zip.find(std::string("PK\x01\x02", 4));
  for (std::size_t i = 0; i < index; ++i) central = zip.find(std::string("PK\x01\x02", 4), central + 4);
  return {local, central};
}

// ZIP fields are little-endian: 0x0102 is written as the bytes 02 01. The string must reach at
// least to at + 1.
void put16(std::string& zip, std::size_t at, std::uint16_t value) {
  zip[at] = static_cast<char>(value & 0xFF);
  zip[at + 1] = static_cast<char>(value >> 8);
}

TEST(ExtractFromReaderTest, AnEntryThatCannotBeOpenedIsACorruptEntry) {
  const std::string plain = tests::build_zip({{"first.txt", "written before\n"}, {"second.txt", "never written\n"}});
  // Index 1 is second.txt. Its flags lie at offset 6 of the local header and 8 of the central
  // record, its method at 8 and 10. The first two cases patch both copies so that they agree: flag
  // bit 0 marks encryption, method 6 is implode. The third spoils the local signature alone, so
  // the central directory can still be listed.
  const auto [local, central] = headers_of(plain, 1);
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"encrypted", [&, l = local, c = central] { auto b = plain; put16(b, l + 6, 1); put16(b, c + 8, 1); return b; }(),
       "Corrupt or malformed archive format: Corrupt archive entry: unsupported Zip archive: Password required to "
       "decrypt file"},
      {"implode method", [&, l = local, c = central] { auto b = plain; put16(b, l + 8, 6); put16(b, c + 10, 6); return b; }(),
       "Corrupt or malformed archive format: Corrupt archive entry: unsupported Zip archive: Compression method not "
       "supported"},
      {"bad local header", [&, l = local] { auto b = plain; b[l + 2] = 'X'; return b; }(),
       "Corrupt or malformed archive format: Corrupt archive entry: invalid Zip archive: Invalid local file header"},
  };
  for (const auto& c : cases) {
    // One and four workers must give the same message and leave the same files.
    for (std::size_t workers : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("{}, {} workers", c.what, workers));
      tests::TempDir tmp;
      const auto zip = tmp.write("archive.zip", c.bytes);
      auto budget = roomy_budget();
      auto done = extract_with(zip, tmp / "out", budget, workers);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, Kind::Malformed);
      EXPECT_EQ(fmt_archive_error(done.error()), c.message);
      EXPECT_EQ(tests::read_file(tmp / "out/first.txt"), "written before\n");
      // Opening the entry fails before an output file is created, so not even an empty one
      // remains.
      EXPECT_FALSE(stdfs::exists(tmp / "out/second.txt"));
    }
  }
}

TEST(ExtractFromReaderTest, WorkersWriteTheSameTreeAsOneThread) {
  std::vector<tests::ZipMember> members;
  for (std::uint32_t i = 0; i < 240; ++i) {
    // Puts a folder entry ahead of each block of 40 files, which makes six: r0/ at i = 0 up to r5/
    // at i = 200.
    if (i % 40 == 0) members.push_back({fmt::format("region/r{}/", i / 40), ""});
    // Sizes from empty to past three copy chunks, stored and deflated.
    const std::size_t size = (i * 7919u) % (200 * 1024);
    // Each multiple of 9 is empty, and since it is also a multiple of 3 it is stored. The other
    // multiples of 3 are stored with content, the rest deflated. For example, i = 26 gives 205894
    // % 204800 = 1094 bytes.
    members.push_back({fmt::format("region/r{}/f{:03}.dat", i / 40, i), varied_bytes(i % 9 == 0 ? 0 : size, i), i % 3 != 0});
  }
  members.push_back({"config/server.properties", "motd=a server\n", true});
  tests::TempDir tmp;
  const auto zip = tests::write_zip(tmp / "many.zip", members);

  std::map<std::string, std::string> expected;
  for (const auto& m : members) {
    // The trailing slash is cut off because tree_of reports folders without one.
    const auto name = m.name.ends_with('/') ? m.name.substr(0, m.name.size() - 1) : m.name;
    expected[name] = m.name.ends_with('/') ? "folder" : "file " + m.content;
  }
  // Neither folder has an entry of its own. They exist on disk as parents, yet the summary's
  // folder count below stays at 6.
  expected["config"] = "folder";
  expected["region"] = "folder";
  // A count of 0 is a valid setting too and must give the same tree.
  for (std::size_t workers : {0u, 1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(fmt::format("{} workers", workers));
    const auto out = tmp / fmt::format("out{}", workers);
    auto budget = roomy_budget();
    auto done = extract_with(zip, out, budget, workers);
    ASSERT_TRUE(done) << describe(done);
    EXPECT_EQ(done->files, 241u);
    EXPECT_EQ(done->folders, 6u);
    // Folders count as entries as well: 6 folders and 241 files make 247.
    EXPECT_EQ(budget.counters->snapshot().entry_count, members.size());
    EXPECT_EQ(budget.counters->snapshot().total_uncompressed, done->bytes_written);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of file content.
    EXPECT_TRUE(tree_of(out) == expected) << "the tree differs";
  }
}

// The three entries before the bomb must be finished although the bomb can be refused while
// workers are still busy with them, and none of the twelve after it may be started.
TEST(ExtractFromReaderTest, TheFirstFailureInDirectoryOrderIsAnswered) {
  const std::string big = varied_bytes(300 * 1024, 7);
  std::vector<tests::ZipMember> members;
  for (int i = 0; i < 3; ++i) members.push_back({fmt::format("before{}.dat", i), big, true});
  // Declares a ratio of about 1000: refused on its declared sizes, before any data is read.
  members.push_back({"bomb.dat", std::string(1 << 20, '\0'), true});
  for (int i = 0; i < 12; ++i) members.push_back({fmt::format("after{}.dat", i), big, true});
  tests::TempDir tmp;
  const auto zip = tests::write_zip(tmp / "bomb.zip", members);
  // Repeated because thread timing differs from run to run; one good round would prove little.
  for (int round = 0; round < 5; ++round) {
    const auto out = tmp / fmt::format("out{}", round);
    auto budget = roomy_budget();
    auto done = extract_with(zip, out, budget, 4);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::RatioExceeded) << describe(done);
    // The three files before it and the bomb itself: an entry is counted before its ratio is
    // judged.
    EXPECT_EQ(budget.counters->snapshot().entry_count, 4u) << "no entry after the bomb is counted";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tests::read_file(out / fmt::format("before{}.dat", i)), big);
    EXPECT_FALSE(stdfs::exists(out / "bomb.dat"));
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(stdfs::exists(out / fmt::format("after{}.dat", i))) << i;
  }
}

TEST(ExtractFromReaderTest, AFailureFoundWhileInflatingBeatsLaterOnes) {
  // Entries 2 and 6 fail their CRC only at their end, on whichever worker runs
  // them; entry 2 must be the one answered, however the workers interleave.
  std::vector<tests::ZipMember> members;
  for (std::uint32_t i = 0; i < 10; ++i) members.push_back({fmt::format("e{}.dat", i), varied_bytes(150 * 1024 + i, i)});
  std::string bytes = tests::build_zip(members);
  for (std::size_t broken : {2u, 6u}) {
    const auto [local, central] = headers_of(bytes, broken);
    // A local header has 30 fixed bytes followed by the name, so for e2.dat this is byte 1036 from
    // its header, well inside the data. The data is stored, so flipping one bit alters one letter
    // and leaves the sizes right; the checksum alone can reveal it.
    bytes[local + 30 + members[broken].name.size() + 1000] ^= 0x01;
  }
  tests::TempDir tmp;
  const auto zip = tmp.write("crc.zip", bytes);
  for (int round = 0; round < 8; ++round) {
    auto budget = roomy_budget();
    auto done = extract_with(zip, tmp / fmt::format("out{}", round), budget, 4);
    ASSERT_FALSE(done);
    EXPECT_EQ(fmt_archive_error(done.error()), "Corrupt or malformed archive format: entry 'e2.dat' fails its CRC-32 check");
  }
}

// "./dup.dat" and "dir//inner.dat" are other spellings of earlier names, so comparing names as
// plain text would miss the clash. The earlier entries are 400 KiB deflated and the later ones a
// few stored bytes, so a worker could finish the later one first and have it overwritten by the
// earlier.
TEST(ExtractFromReaderTest, TheLaterOfTwoEntriesNamingOneFileWins) {
  const std::string early = varied_bytes(400 * 1024, 1);
  std::vector<tests::ZipMember> members{{"dup.dat", early, true}};
  for (int i = 0; i < 6; ++i) members.push_back({fmt::format("pad{}.dat", i), varied_bytes(64 * 1024, i + 10), true});
  members.push_back({"./dup.dat", "the later one\n", false});
  members.push_back({"dir/inner.dat", early, true});
  members.push_back({"dir//inner.dat", "later inner\n", false});
  tests::TempDir tmp;
  const auto zip = tests::write_zip(tmp / "dups.zip", members);
  for (int round = 0; round < 5; ++round) {
    const auto out = tmp / fmt::format("out{}", round);
    auto budget = roomy_budget();
    auto done = extract_with(zip, out, budget, 4);
    ASSERT_TRUE(done) << describe(done);
    EXPECT_EQ(tests::read_file(out / "dup.dat"), "the later one\n");
    EXPECT_EQ(tests::read_file(out / "dir/inner.dat"), "later inner\n");
  }
}

// All three entries are empty, so the content can't tell a folder from a file. A backslash at the
// end counts as a separator for this decision, yet it stays part of the folder's name on disk.
TEST(ExtractFromReaderTest, OnlyATrailingSeparatorMakesAFolder) {
  tests::TempDir tmp;
  const auto zip = tests::write_zip(tmp / "folders.zip", {{"slash/", ""}, {"back\\", ""}, {"empty", ""}});
  for (std::size_t workers : {1u, 4u}) {
    const auto out = tmp / fmt::format("out{}", workers);
    auto budget = roomy_budget();
    auto done = extract_with(zip, out, budget, workers);
    ASSERT_TRUE(done) << describe(done);
    EXPECT_EQ(done->folders, 2u);
    EXPECT_TRUE(stdfs::is_directory(out / "slash"));
    EXPECT_TRUE(stdfs::is_directory(out / "back\\"));
    EXPECT_TRUE(stdfs::is_regular_file(out / "empty"));
  }
}

TEST(ExtractFromReaderTest, BudgetAndPathErrorsAreThoseOfOneThread) {
  const std::string lines = fixture_lines();  // 22000 bytes
  struct Case {
    const char* what;
    std::vector<tests::ZipMember> members;
    ArchiveBudget budget;
    const char* message;
    const char* last_written;
  };
  // In each case the failing entry comes after at least one good one, and last_written names the
  // good one right before it.
  std::vector<Case> cases;
  cases.push_back({"slip", {{"ok.txt", "fine\n"}, {"../evil", "x"}, {"late.txt", "x"}}, roomy_budget(),
                   "Zip slip directory traversal blocked: ../evil", "ok.txt"});
  // The limit is 2 entries, so c.txt is refused as the third.
  cases.push_back({"tally", {{"a.txt", lines, true}, {"b.txt", lines, true}, {"c.txt", lines, true}},
                   ArchiveBudget(kUnlimited, 200, 2), "Archive file tally (3) exceeds maximum allowance of 2 entries", "b.txt"});
  // The ceiling counts what the entries before will have written, even while they still are.
  cases.push_back({"ceiling", {{"a.txt", lines, true}, {"b.txt", lines, true}, {"c.txt", lines, true}},
                   ArchiveBudget(50000, 200, 1000), "Archive payload (66000 bytes) breaches uncompressed ceiling of 50000 bytes",
                   "b.txt"});
  // The deflated zeros give 1048576 / 1033 = 1015.08, reported as 1015:1, whereas the repeated
  // text before them stays within the limit.
  cases.push_back({"ratio", {{"a.txt", lines, true}, {"zeros.jar", std::string(1 << 20, '\0'), true}, {"c.txt", lines}},
                   roomy_budget(), "Decompression ratio 1015:1 exceeds ceiling 200:1 (1048576 decompressed from 1033 bytes; potential zip bomb)",
                   "a.txt"});
  for (auto& c : cases) {
    for (std::size_t workers : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("{}, {} workers", c.what, workers));
      tests::TempDir tmp;
      const auto zip = tests::write_zip(tmp / "case.zip", c.members);
      // Takes over the limits alone, so the counters start from zero for each worker count; totals
      // left by the first run would make the second fail too early.
      ArchiveBudget budget(c.budget.max_uncompressed_bytes, c.budget.max_compression_ratio, c.budget.max_file_entries);
      auto done = extract_with(zip, tmp / "out", budget, workers);
      ASSERT_FALSE(done);
      EXPECT_EQ(fmt_archive_error(done.error()), c.message);
      EXPECT_TRUE(stdfs::exists(tmp / "out" / c.last_written));
      // The last member is either the refused entry itself (tally, ceiling) or one that follows it
      // (slip, ratio); in both roles it must not exist.
      EXPECT_FALSE(stdfs::exists(tmp / "out" / c.members.back().name));
      EXPECT_FALSE(stdfs::exists(tmp / "evil"));
    }
  }
}

TEST(ExtractFromReaderTest, RunningTotalsAreJudgedInDirectoryOrder) {
  // 65,535 zeros alone stay under the ratio floor; with the stored text
  // before them the archive's totals reach quotient 400 on the jar's limit of
  // 200, and after them only the text's limit of 500 applies. However the
  // workers interleave, the answer is the one of a run in order.
  const tests::ZipMember jar{"mods/a.jar", std::string(65535, '\0'), true};
  const tests::ZipMember text{"server.properties", std::string(86, 'p')};
  tests::TempDir tmp;
  // Both archives hold the same two entries and end at the same total of 65535 + 86 = 65621 bytes.
  // Just the order differs, and with it the limit under which that total is judged.
  const auto passes = tests::write_zip(tmp / "jar_first.zip", {jar, text});
  const auto fails = tests::write_zip(tmp / "text_first.zip", {text, jar});
  for (int round = 0; round < 10; ++round) {
    for (std::size_t workers : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("round {}, {} workers", round, workers));
      auto budget = roomy_budget();
      auto done = extract_with(passes, tmp / fmt::format("pass{}-{}", round, workers), budget, workers);
      EXPECT_TRUE(done) << describe(done);
      // The totals of the passing run would count towards this one if the budget were shared.
      auto budget2 = roomy_budget();
      auto refused = extract_with(fails, tmp / fmt::format("fail{}-{}", round, workers), budget2, workers);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, Kind::RatioExceeded) << describe(refused);
    }
  }
}

}  // namespace
}  // namespace dravik::core::archive
