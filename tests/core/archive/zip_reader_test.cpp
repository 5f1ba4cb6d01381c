/*
 * Checks how ZipReader lists an archive's central directory and how entry data is read from it,
 * with for_each_entry driving most walks and read_entry_capped pulling the bytes. The helpers
 * list, contents and read_named wrap such a walk and return entries, whole contents or a single
 * entry. Valid fixtures are compared field by field or by content; damaged ones must end in an
 * error with an exact kind and text. Two tests build archives in memory descriptors, one to try
 * thousands of damaged variants and one to hand the reader an open descriptor.
 */
#include "core/archive/zip_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/archive/zip_visitor.hpp"
#include "tests/core/archive/zip_test_support.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::archive {
namespace {

using Kind = ArchiveError::Kind;
using testing::fixture_lines;
using testing::zip_fixture;

// 16 MiB, far above the fixtures' real contents, so a test that doesn't name a cap won't fail on
// it.
constexpr std::uint64_t kPlenty = 1 << 24;
// Only a file without any end record is flagged as no ZIP archive at all.
constexpr std::string_view kNoEndRecord = "no end of central directory record found; this is not a ZIP archive";

// Copies the entries out so that they outlast the walk and its reader. A failed walk marks the
// test as failed but still returns what was gathered, which is why callers assert the size before
// indexing.
std::vector<ZipEntry> list(const std::filesystem::path& archive) {
  std::vector<ZipEntry> out;
  auto walked = for_each_entry(archive, [&](const ZipEntry& e, ZipReader&) -> std::expected<VisitNext, ArchiveError> {
    out.push_back(e);
    return VisitNext::Continue;
  });
  EXPECT_TRUE(walked) << (walked ? "" : fmt_archive_error(walked.error()));
  return out;
}

// Reads every entry to memory; fails the test on any error.
std::vector<std::pair<std::string, std::string>> contents(const std::filesystem::path& archive) {
  std::vector<std::pair<std::string, std::string>> out;
  auto walked = for_each_entry(archive, [&](const ZipEntry& e, ZipReader& r) -> std::expected<VisitNext, ArchiveError> {
    auto text = read_entry_capped(r, e, kPlenty);
    // An error returned by the visitor ends the walk and comes back as the walk's own result,
    // which the check after it reports.
    if (!text) return std::unexpected(text.error());
    out.emplace_back(e.name, *text);
    return VisitNext::Continue;
  });
  EXPECT_TRUE(walked) << archive << ": " << (walked ? "" : fmt_archive_error(walked.error()));
  return out;
}

using Contents = std::vector<std::pair<std::string, std::string>>;

// Comparing whole vectors also pins the order of the entries and rules out extra ones.
TEST(ZipReaderTest, ReadsEveryMethod) {
  for (const char* method : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
    const Contents expected = {{"hello.txt", fmt::format("Hello from {}!\n", method)},
                               {"data/lines.txt", fixture_lines()}};
    EXPECT_EQ(contents(zip_fixture(fmt::format("{}.zip", method))), expected) << method;
  }
}

// The order is the archive's own, not alphabetical: bin/start.sh comes last. Each entry's index
// must equal its place in that order.
TEST(ZipReaderTest, ListsTheCentralDirectoryInOrderWithItsFields) {
  auto entries = list(zip_fixture("layout.zip"));
  ASSERT_EQ(entries.size(), 4u);
  const char* names[] = {"docs/", "docs/guide/", "docs/guide/intro.md", "bin/start.sh"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].index, i);
    EXPECT_FALSE(entries[i].is_symlink());
  }
  EXPECT_TRUE(entries[0].is_directory());
  EXPECT_FALSE(entries[2].is_directory());
  // Method 8 is deflate. The size of 21 is the script's text: 10 bytes for "#!/bin/sh\n" and 11
  // for "echo start\n".
  EXPECT_EQ(entries[3].method, 8);
  EXPECT_EQ(entries[3].uncompressed_size, 21u);
  EXPECT_EQ(entries[3].crc32, 0x6e4a052eu);
  // The mode is octal and includes the file type: 0100000 marks a regular file, 0755 its
  // permissions.
  EXPECT_EQ(entries[3].unix_mode(), 0100755u);
  EXPECT_EQ(entries[2].unix_mode(), 0100644u);
}

TEST(ZipReaderTest, Zip64FieldsReplaceSaturatedOnes) {
  auto entries = list(zip_fixture("zip64.zip"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].uncompressed_size, 18u);
  EXPECT_EQ(entries[0].compressed_size, 18u);
  EXPECT_EQ(entries[0].local_header_offset, 0u);
  // The first entry takes 30 bytes of local header, 9 of name and 18 of data, so the second starts
  // at 57.
  EXPECT_EQ(entries[1].local_header_offset, 57u);
  EXPECT_EQ(contents(zip_fixture("zip64.zip")),
            (Contents{{"first.txt", "first ZIP64 entry\n"}, {"second.txt", "second ZIP64 entry\n"}}));
}

TEST(ZipReaderTest, LocalHeadersMayDifferFromTheCentralOnes) {
  // ZIP64 extra only in the local header; sizes after data descriptors.
  EXPECT_EQ(contents(zip_fixture("zip64_forced.zip")), (Contents{{"forced.txt", fixture_lines()}}));
  auto streamed = list(zip_fixture("data_descriptor.zip"));
  ASSERT_EQ(streamed.size(), 2u);
  // Bit 3 says the sizes and checksum follow the data in a descriptor, so the reader has to rely
  // on the central directory's values.
  EXPECT_EQ(streamed[0].flags & 0x0008, 0x0008);
  EXPECT_EQ(contents(zip_fixture("data_descriptor.zip")),
            (Contents{{"streamed.txt", fixture_lines()}, {"small.txt", "written without seeking\n"}}));
}

// Byte 0x81 is "ü" in CP437 and becomes C3 BC in UTF-8, while raw_name keeps the stored byte. The
// second name is already UTF-8 and must pass through unchanged; decoding it as CP437 would garble
// the é.
TEST(ZipReaderTest, NamesWithoutTheUtf8FlagAreCp437) {
  auto entries = list(zip_fixture("cp437.zip"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].raw_name, "m\x81ller.txt");
  EXPECT_EQ(entries[0].name, "m\xC3\xBCller.txt");
  EXPECT_EQ(entries[1].name, "caf\xC3\xA9.txt");
  EXPECT_EQ(entries[1].raw_name, entries[1].name);
}

// A search from the end of the file meets the record inside the comment before the real one, so
// finding the signature isn't enough to accept it.
TEST(ZipReaderTest, AFakeEndRecordInTheCommentIsSkipped) {
  EXPECT_EQ(contents(zip_fixture("comment.zip")), (Contents{{"hello.txt", "behind a comment\n"}}));
}

TEST(ZipReaderTest, SymlinksAreRecognisedByTheirUnixMode) {
  auto entries = list(zip_fixture("symlink.zip"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].is_symlink());
  EXPECT_TRUE(entries[1].is_symlink());
  // A symlink entry's data is the path it points to, and the reader returns it like any other
  // content.
  EXPECT_EQ(contents(zip_fixture("symlink.zip"))[1].second, "../../outside");
}

// Both rounds use the same reader. The second must begin at file0.txt again although the first
// stopped partway, so a walk can't simply carry on from the last position.
TEST(ZipReaderTest, VisitorCanStopAndRewinds) {
  auto reader = ZipReader::open(zip_fixture("many.zip"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->entry_count(), 5u);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> seen;
    auto walked = for_each_entry(*reader, [&](const ZipEntry& e, ZipReader&) -> std::expected<VisitNext, ArchiveError> {
      seen.push_back(e.name);
      return seen.size() == 2 ? VisitNext::Stop : VisitNext::Continue;
    });
    ASSERT_TRUE(walked);
    EXPECT_EQ(seen, (std::vector<std::string>{"file0.txt", "file1.txt"}));
  }
}

// Reads one named entry whole; the first error met is returned.
std::expected<std::string, ArchiveError> read_named(const std::filesystem::path& archive, std::string_view name,
                                                    std::uint64_t cap = kPlenty) {
  // Starts as an error so that a name missing from the archive is reported and not mistaken for an
  // empty entry.
  std::expected<std::string, ArchiveError> result = std::unexpected(ArchiveError::malformed("not found"));
  auto walked = for_each_entry(archive, [&](const ZipEntry& e, ZipReader& r) -> std::expected<VisitNext, ArchiveError> {
    if (e.name != name) return VisitNext::Continue;
    result = read_entry_capped(r, e, cap);
    // Stops even when the read failed: that error is already in result, whereas an error of the
    // walk itself is returned ahead of it.
    return VisitNext::Stop;
  });
  if (!walked) return std::unexpected(walked.error());
  return result;
}

TEST(ReadEntryCappedTest, RefusesEntriesOverTheCap) {
  // The entry honestly declares 22000 bytes, and the message quotes that figure against the cap of
  // 1000.
  auto declared = read_named(zip_fixture("deflate.zip"), "data/lines.txt", 1000);
  ASSERT_FALSE(declared);
  EXPECT_EQ(fmt_archive_error(declared.error()), "Archive payload (22000 bytes) breaches uncompressed ceiling of 1000 bytes");
  // Declares 16 bytes but inflates to 4 MiB: stopped one byte past its size, well before the cap.
  auto lying = read_named(zip_fixture("understated.zip"), "zeros.bin", 100);
  ASSERT_FALSE(lying);
  EXPECT_EQ(lying.error().text, "entry 'zeros.bin' holds more than the 16 bytes the archive declares");
  // The cap is inclusive: "Hello from stored!\n" is exactly 19 bytes and is still read.
  auto exact = read_named(zip_fixture("stored.zip"), "hello.txt", 19);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "Hello from stored!\n");
}

TEST(ZipReaderTest, HostileArchivesAreMalformed) {
  struct Case {
    const char* fixture;
    const char* entry;  // read this entry; nullptr: the walk itself fails
    const char* message;
  } cases[] = {
      {"truncated.zip", nullptr, "no end of central directory record found; this is not a ZIP archive"},
      {"cut_directory.zip", nullptr, "the central directory is cut short after 2 of 3 entries"},
      {"directory_past_end.zip", nullptr, "the central directory lies outside the file"},
      {"offset_past_end.zip", nullptr, "entry 'far.txt' lies outside the archive's data"},
      {"encrypted.zip", "secret.txt", "unsupported Zip archive: Password required to decrypt file"},
      {"understated.zip", "zeros.bin", "entry 'zeros.bin' holds more than the 16 bytes the archive declares"},
      {"understated_stored.zip", "pattern.bin", "entry 'pattern.bin' holds more than the 1000 bytes the archive declares"},
  };
  for (const auto& c : cases) {
    // The "-" error is a filler for rows without an entry name; the branch below replaces it with
    // the error of the walk.
    std::expected<std::string, ArchiveError> got =
        c.entry ? read_named(zip_fixture(c.fixture), c.entry) : std::unexpected(ArchiveError::malformed("-"));
    if (!c.entry) {
      auto walked = for_each_entry(zip_fixture(c.fixture), [](const ZipEntry&, ZipReader&) { return VisitNext::Continue; });
      ASSERT_FALSE(walked) << c.fixture;
      got = std::unexpected(walked.error());
    }
    ASSERT_FALSE(got) << c.fixture;
    EXPECT_EQ(got.error().kind, Kind::Malformed) << c.fixture;
    EXPECT_EQ(got.error().text, c.message) << c.fixture;
    // The flag must be set for exactly one message, so a damaged ZIP isn't mistaken for a file of
    // another type.
    EXPECT_EQ(got.error().not_zip, std::string_view(c.message) == kNoEndRecord) << c.fixture;
  }
}

TEST(ZipReaderTest, EntriesSharingDataAreRefused) {
  auto reader = ZipReader::open(zip_fixture("overlapping.zip"));
  ASSERT_TRUE(reader);
  auto first = reader->next_entry();
  auto second = reader->next_entry();
  // next_entry can fail or can succeed with no entry left, so both layers are checked before the
  // double dereference below.
  ASSERT_TRUE(first && *first && second && *second);
  ASSERT_TRUE(reader->open_entry(**first));
  ASSERT_TRUE(reader->open_entry(**first)) << "the same entry may be read again";
  // Opened after the first entry, whose data it shares. Reopening the first was allowed, so the
  // check has to tell a repeated read from a second entry over the same bytes.
  auto alias = reader->open_entry(**second);
  ASSERT_FALSE(alias);
  EXPECT_EQ(fmt_archive_error(alias.error()), "Corrupt or malformed archive format: invalid Zip archive: entry 'two.txt' overlaps another entry's data");
}

TEST(ZipReaderTest, DeclaredCompressedSizeZeroGivesTheDecoderNothing) {
  auto got = read_named(zip_fixture("declared_zero.zip"), "zeros.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Malformed);
  // The prefix names the entry; the text after it is left unchecked.
  EXPECT_TRUE(got.error().text.starts_with("entry 'zeros.bin': ")) << got.error().text;
}

TEST(ZipReaderTest, DamagedBytesAreCaught) {
  tests::TempDir tmp;
  const auto original = tests::read_file(zip_fixture("stored.zip"));
  // Works on copies of a stored archive, where file bytes equal content bytes. Offset 39 is 30
  // bytes of header plus the 9 of "hello.txt", so the flip turns 'H' into 'h' and leaves the size
  // alone. The end records are built with explicit lengths because they are binary data in which
  // zero bytes would otherwise end the string.
  struct Case {
    std::string bytes;
    const char* entry;
    const char* message;
  } cases[] = {
      // The first data byte of hello.txt flipped.
      {[&] { auto b = original; b[30 + 9] ^= 0x20; return b; }(), "hello.txt", "entry 'hello.txt' fails its CRC-32 check"},
      // The local header signature of hello.txt broken.
      {[&] { auto b = original; b[0] = 'X'; return b; }(), "hello.txt",
       "invalid Zip archive: Invalid local file header"},
      // An end record alone that claims 65535 entries in an empty directory.
      {std::string("PK\x05\x06\0\0\0\0\xFF\xFF\xFF\xFF\0\0\0\0\0\0\0\0\0\0", 22), nullptr,
       "the archive claims 65535 entries, more than its central directory can hold"},
      {std::string(), nullptr, "no end of central directory record found; this is not a ZIP archive"},
      {std::string("PK\x05\x06", 4), nullptr, "no end of central directory record found; this is not a ZIP archive"},
  };
  for (const auto& c : cases) {
    const auto path = tmp.write("damaged.zip", c.bytes);
    std::expected<std::string, ArchiveError> got = std::unexpected(ArchiveError::malformed("-"));
    if (c.entry) {
      got = read_named(path, c.entry);
    } else {
      // Without an entry name the fault lies in the end record, so open itself must fail, before
      // any walk begins.
      auto opened = ZipReader::open(path);
      ASSERT_FALSE(opened) << c.message;
      got = std::unexpected(opened.error());
    }
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().kind, Kind::Malformed);
    EXPECT_EQ(got.error().text, c.message);
    EXPECT_EQ(got.error().not_zip, std::string_view(c.message) == kNoEndRecord) << c.message;
  }
}

// Every byte of small archives overwritten, and every cut: the reader answers
// with content or an error, never a crash (the sanitizers watch), and a cap holds.
TEST(ZipReaderTest, SurvivesEveryByteDamagedAndEveryCut) {
  for (const char* fixture : {"zip64.zip", "layout.zip"}) {
    const auto original = tests::read_file(zip_fixture(fixture));
    std::vector<std::string> variants;
    for (std::size_t i = 0; i < original.size(); ++i) {
      // Three overwritten copies and one cut per byte make four variants for each byte of the
      // fixture. At i = 0 the cut leaves an empty file.
      for (char value : {'\x00', '\xFF', static_cast<char>(original[i] ^ 0x01)}) {
        variants.push_back(original);
        variants.back()[i] = value;
      }
      variants.push_back(original.substr(0, i));
    }
    for (const auto& bytes : variants) {
      // In memory: thousands of small files on disk would dominate the run.
      fs::OwnedFd memory(::memfd_create("variant.zip", MFD_CLOEXEC));
      ASSERT_TRUE(memory.valid());
      ASSERT_EQ(::write(memory.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      // Opening through /proc gives a new file offset at 0, whereas the descriptor written above
      // stands at its end. The memory file lives until its descriptor closes at the end of this
      // pass.
      auto reader = ZipReader::open(fmt::format("/proc/self/fd/{}", memory.get()));
      // A refusal is a valid answer here, since many variants have no usable directory left.
      if (!reader) continue;
      (void)for_each_entry(*reader, [](const ZipEntry& e, ZipReader& r) -> std::expected<VisitNext, ArchiveError> {
        auto text = read_entry_capped(r, e, 1 << 16);
        if (text) {
          EXPECT_LE(text->size(), 1u << 16);
        }
        // Continues after a failed read too, so that the entries behind a damaged one are tried as
        // well.
        return VisitNext::Continue;
      });
    }
  }
}

TEST(ZipReaderTest, MissingArchiveIsAnIoError) {
  tests::TempDir tmp;
  auto missing = ZipReader::open(tmp / "absent.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_archive_error(missing.error()),
            "Archive I/O fault: Cannot open archive " + (tmp / "absent.zip").native() + ": No such file or directory");
  // On Linux a folder can be opened for reading, so a successful open alone doesn't prove there is
  // an archive to read.
  auto folder = ZipReader::open(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, Kind::Io);
}

TEST(ZipReaderTest, OpensFromADescriptorItIsHanded) {
  const std::string bytes = tests::read_file(zip_fixture("stored.zip"));
  fs::OwnedFd memory(::memfd_create("handed.zip", MFD_CLOEXEC));
  ASSERT_TRUE(memory.valid());
  ASSERT_EQ(::write(memory.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Ownership of the descriptor moves to open, so memory must not be used afterwards. The write
  // left its offset at the end, so the reader can't depend on the position it is handed.
  auto reader = ZipReader::open(std::move(memory), "handed.zip");
  ASSERT_TRUE(reader) << fmt_archive_error(reader.error());
  auto first = reader->next_entry();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(reader->open_entry(**first));

  tests::TempDir tmp;
  fs::OwnedFd folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The second argument is merely a label for messages: the error quotes "a folder" and not the
  // directory's path.
  auto refused = ZipReader::open(std::move(folder), "a folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_archive_error(refused.error()), "Archive I/O fault: Cannot open archive a folder: it is not a regular file");
}

}  // namespace
}  // namespace dravik::core::archive
