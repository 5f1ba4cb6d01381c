/*
 * Restores backup archives into temporary folders and checks what comes back as well as what must
 * stay untouched. The archives come from the project's own archiver, from standard command-line
 * tools, from a shared list of hostile ones, or from framed(), which turns a hand-written item
 * list into a compressed tar. Results are mostly compared through snapshot(), a map from relative
 * path to content in which a folder reads "<dir>" and a link reads "-> " and its target. Limits
 * are lowered through environment variables that have to be in place before the extraction starts.
 */
#include "core/backup/backup_extractor.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/backup/instance_archiver.hpp"
#include "tests/fixtures/hostile_backup_archives.hpp"
#include "tests/core/export/shell.hpp"
#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/sparse_files.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::backup {
namespace {

using namespace testing;
using tests::ScopedEnv;
using Type = TarItem::Type;

// The 150-byte file name does not fit the 100-byte name field of a tar header, and the empty file
// has no data blocks. No folder here is empty: the archiver drops empty folders while snapshot()
// lists folders, so adding one would make the two sides differ.
TEST(ExtractBackupArchiveTest, RestoresWhatTheArchiverPacked) {
  tests::TempDir tmp;
  write_file(tmp / "i/instance.json", "{}");
  write_file(tmp / "i/server/world/region/r.0.0.mca", sample_bytes(700000, 3));
  write_file(tmp / ("i/server/" + std::string(150, 'n')), "long");
  write_file(tmp / "i/server/empty.txt", "");
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(tmp / "i", tmp / "b.tar.lz4", log));
  auto done = extract_backup_archive(tmp / "b.tar.lz4", tmp / "new/instance");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(tmp / "new/instance"), snapshot(tmp / "i"));
}

// A gibibyte planted as a sparse file comes back from its backup taking no
// disk: blocks of zeros are not written out.
TEST(ExtractBackupArchiveTest, ASparseFileRestoresSparse) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  tests::TempDir tmp;
  tests::plant_sparse_file(tmp / "i/server/libraries/big.jar", kGiB, "PK", "end");
  write_file(tmp / "i/server/world/level.dat", sample_bytes(10000, 5));
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(tmp / "i", tmp / "b.tar.lz4", log));
  auto done = extract_backup_archive(tmp / "b.tar.lz4", tmp / "restored");
  ASSERT_TRUE(done) << done.error().message;
  const auto big = tmp / "restored/server/libraries/big.jar";
  EXPECT_EQ(stdfs::file_size(big), kGiB);
  // The length is a full gibibyte but under 1 MiB may be allocated. The reads below show that the
  // data at both ends still landed at its offsets.
  EXPECT_LT(tests::allocated_bytes(big), tests::kMiB);
  EXPECT_EQ(tests::read_at(big, 0, 2), "PK");
  EXPECT_EQ(tests::read_at(big, kGiB - 3, 3), "end");
  EXPECT_EQ(read_file(tmp / "restored/server/world/level.dat"), sample_bytes(10000, 5));
}

TEST(ExtractBackupArchiveTest, ReadsArchivesOfTheStandardTools) {
  tests::TempDir tmp;
  const auto src = tmp / "src";
  write_file(src / "instance.json", "{\"id\":\"x\"}");
  // At 6 MiB this file is larger than the biggest LZ4 block, 4 MiB, so its data spans blocks under
  // every setting below.
  write_file(src / "server/world/level.dat", sample_bytes(6 * 1024 * 1024, 4));
  write_file(src / ("server/" + std::string(140, 'q') + "/deep.txt"), "deep");
  write_file(src / "server/caf\xc3\xa9.txt", "accent");
  const auto expected = files_only(snapshot(src));
  const std::string in = "-C " + tests::quoted(src) + " ";
  const std::string archive = tests::quoted(tmp / "a.tar.lz4");
  // The commands vary the frame and the tar dialect. -B7 means 4 MiB blocks and -B4 64 KiB, -BX
  // adds block checksums, -BD makes blocks depend on earlier ones, and --no-frame-crc drops the
  // final checksum. --content-size needs a length known up front, hence the plain.tar step, and -f
  // is there because the first command already made the archive.
  const std::string commands[] = {
      "tar " + in + "-cf - instance.json server | lz4 -q -B7 -BX > " + archive,
      "tar " + in + "-cf " + tests::quoted(tmp / "plain.tar") + " instance.json server && lz4 -q -f -B7 --content-size " +
          tests::quoted(tmp / "plain.tar") + " " + archive,
      "tar " + in + "--format=posix -cf - ./instance.json ./server | lz4 -q -B4 --no-frame-crc > " + archive,
      "bsdtar " + in + "--format pax -cf - instance.json server | lz4 -q > " + archive,
      "bsdtar " + in + "--format ustar -cf - instance.json server/world | lz4 -q -BD > " + archive,
  };
  for (const auto& command : commands) {
    ASSERT_EQ(tests::run_shell(command), 0) << command;
    const auto out = tmp / "out";
    stdfs::remove_all(out);
    auto done = extract_backup_archive(tmp / "a.tar.lz4", out);
    ASSERT_TRUE(done) << command << ": " << done.error().message;
    auto want = expected;
    if (command.find("ustar") != std::string::npos) std::erase_if(want, [](const auto& f) { return f.first.size() > 100; });
    if (command.find("ustar") != std::string::npos) want.erase("server/caf\xc3\xa9.txt");
    EXPECT_EQ(files_only(snapshot(out)), want) << command;
  }
}

// Every hostile archive fails with its sentence, leaves the target as listed
// and touches nothing outside it.
TEST(ExtractBackupArchiveTest, HostileArchivesAreRefused) {
  for (const auto& c : hostile_backup_archives()) {
    tests::TempDir tmp;
    write_file(tmp / "outside/keep.txt", "keep");
    write_file(tmp / "root/neighbour.txt", "neighbour");
    write_file(tmp / "hostile.tar.lz4", c.archive);
    // Taken once the archive is in place and before extraction, so it can be compared with the
    // state after the target is removed.
    const auto before = snapshot(tmp.path());
    ScopedEnv entries(kEntriesVariable, c.entries), bytes(kBytesVariable, c.bytes);
    auto done = extract_backup_archive(tmp / "hostile.tar.lz4", tmp / "root/target");
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message, c.message) << c.name;
    auto left = files_only(snapshot(tmp / "root/target"));
    // Where extraction may stop in the middle of a file, a beginning of the listed content is
    // accepted as that content: "da" found where "data" is listed counts as "data". A file that is
    // not listed, or whose bytes differ, stays as it is and fails the comparison.
    if (c.partial) {
      for (auto& [name, content] : left)
        if (c.left.contains(name) && c.left.at(name).starts_with(content)) content = c.left.at(name);
    }
    EXPECT_EQ(left, c.left) << c.name;
    // With the target gone the tree must match the earlier snapshot. The root folder itself
    // survives because neighbour.txt lies in it.
    stdfs::remove_all(tmp / "root/target");
    EXPECT_EQ(snapshot(tmp.path()), before) << c.name << " touched something outside its target";
  }
}

// Three entries holding 1 + 1 + 98 = 100 bytes meet both limits exactly, so a limit is the last
// accepted value and not the first refused one.
TEST(ExtractBackupArchiveTest, LimitsAllowExactlyTheCeiling) {
  tests::TempDir tmp;
  write_file(tmp / "a.tar.lz4", framed({{"a", "1"}, {"b", "2"}, {"c", std::string(98, 'c')}}));
  ScopedEnv entries(kEntriesVariable, "3"), bytes(kBytesVariable, "100");
  auto done = extract_backup_archive(tmp / "a.tar.lz4", tmp / "out");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(files_only(snapshot(tmp / "out")).size(), 3u);
}

TEST(ExtractBackupArchiveTest, ZerosPackedPastAnyRatioRestore) {
  // LZ4 packs zeros past 240:1; a restore judges bytes and entries only.
  tests::TempDir tmp;
  const std::string zeros(32 << 20, '\0');
  write_file(tmp / "a.tar.lz4", framed({{"server/world/region/r.0.0.mca", zeros}}));
  // Guards the premise: 32 MiB must shrink to less than about 168 kB, or the restore below would
  // show nothing about high ratios.
  ASSERT_GT(zeros.size() / stdfs::file_size(tmp / "a.tar.lz4"), 200u);
  auto done = extract_backup_archive(tmp / "a.tar.lz4", tmp / "out");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(stdfs::file_size(tmp / "out/server/world/region/r.0.0.mca"), zeros.size());
}

TEST(ExtractBackupArchiveTest, AnEntryLimitThatIsNoNumberIsIgnored) {
  tests::TempDir tmp;
  write_file(tmp / "a.tar.lz4", framed({{"a", "1"}, {"b", "2"}}));
  // The output folder is not cleared between rounds, so the second and third restores also replace
  // files that are already there.
  for (const char* value : {"one", "-1", ""}) {
    ScopedEnv entries(kEntriesVariable, value);
    auto done = extract_backup_archive(tmp / "a.tar.lz4", tmp / "out");
    ASSERT_TRUE(done) << value << ": " << done.error().message;
  }
}

TEST(ExtractBackupArchiveTest, PathsAreNormalisedAndLaterEntriesWin) {
  tests::TempDir tmp;
  // The first and last items name the same file once "./" is dropped, so "new" must win. The entry
  // for server/world comes after a file inside it and must leave that file alone. No entry names
  // server itself; it appears because its children need it.
  write_file(tmp / "a.tar.lz4",
             framed({{"./server/server.properties", "old"},
                     {"server//world/./level.dat", "level"},
                     {"server/world/", "", Type::Folder},
                     {"empty/", "", Type::Folder},
                     {"server/server.properties", "new"}}));
  auto done = extract_backup_archive(tmp / "a.tar.lz4", tmp / "out");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(tmp / "out"), (std::map<std::string, std::string>{{"empty", "<dir>"},
                                                                       {"server", "<dir>"},
                                                                       {"server/server.properties", "new"},
                                                                       {"server/world", "<dir>"},
                                                                       {"server/world/level.dat", "level"}}));
}

// A restored file gets its archived permission bits whatever the umask,
// never set-user-ID, set-group-ID or sticky; a folder is made as any other
// (0777 before the umask), whatever its entry says.
TEST(ExtractBackupArchiveTest, FilesGetTheirArchivedPermissionBits) {
  // The folder entry comes first and says 0555. Applied as it stands, that mode would stop an
  // ordinary user from creating the files that follow inside it.
  std::vector<TarItem> items = {{"server/", "", Type::Folder, "", 0555}};
  for (const auto& file : tests::kModedFiles) items.push_back({file.path, file.path, Type::File, "", file.planted});
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    tests::TempDir tmp;
    write_file(tmp / "a.tar.lz4", framed(items));
    // Set after the archive is written, so the umask bears on the extraction and not on the setup.
    tests::ScopedUmask umask(mask);
    auto done = extract_backup_archive(tmp / "a.tar.lz4", tmp / "out");
    ASSERT_TRUE(done) << done.error().message;
    tests::expect_modes_kept(tmp / "out");
    // The expected mode is 0755 under umask 022 and 0700 under 077, so 0555 from the entry would
    // fail both rounds.
    EXPECT_EQ(tests::mode_of(tmp / "out/server"), 0777 & ~mask);
  }
}

TEST(ExtractBackupArchiveTest, ALinkAlreadyInTheTargetLeadsNowhere) {
  tests::TempDir tmp;
  write_file(tmp / "outside/keep.txt", "keep");
  stdfs::create_directories(tmp / "out");
  // The link stands in the middle of the entry's path, server/keep.txt, and that makes the
  // extraction fail. A link at the very end of the path is replaced instead, as the next test
  // shows.
  stdfs::create_directory_symlink(tmp / "outside", tmp / "out/server");
  write_file(tmp / "a.tar.lz4", framed({{"server/keep.txt", "overwritten"}}));
  auto done = extract_backup_archive(tmp / "a.tar.lz4", tmp / "out");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Refusing to extract server/keep.txt: it would pass through the link server");
  EXPECT_EQ(read_file(tmp / "outside/keep.txt"), "keep");
}

// A later entry of a path replaces what an earlier one made there, a link
// included, and never writes through it.
TEST(ExtractBackupArchiveTest, ALaterEntryReplacesALinkWithoutFollowingIt) {
  tests::TempDir tmp;
  write_file(tmp / "outside/keep.txt", "keep");
  const std::string outside = (tmp / "outside/keep.txt").string();
  struct Case {
    std::vector<TarItem> items;
    std::map<std::string, std::string> restored;
  };
  // The cases are a file over a link, a link over a file, and a link over a link. In the first,
  // writing through the link would change keep.txt outside the target, which is why that file is
  // read again after every case.
  const std::vector<Case> cases{
      {{{"a", "", Type::Symlink, outside}, {"a", "written"}}, {{"a", "written"}}},
      {{{"a", "file"}, {"a", "", Type::Symlink, outside}}, {{"a", "-> " + outside}}},
      {{{"a", "", Type::Symlink, "x"}, {"a", "", Type::Symlink, outside}}, {{"a", "-> " + outside}}},
  };
  for (const auto& item : cases) {
    // Without this a case would start on top of the previous result, and the replacement seen
    // could be of that and not of the archive's own earlier entry.
    stdfs::remove_all(tmp / "out");
    write_file(tmp / "a.tar.lz4", framed(item.items));
    auto done = extract_backup_archive(tmp / "a.tar.lz4", tmp / "out");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(snapshot(tmp / "out"), item.restored);
    EXPECT_EQ(read_file(tmp / "outside/keep.txt"), "keep");
  }
}

// The message has to carry both the archive's path and the system's reason.
TEST(ExtractBackupArchiveTest, AMissingArchiveIsAnError) {
  tests::TempDir tmp;
  auto done = extract_backup_archive(tmp / "none.tar.lz4", tmp / "out");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            fmt::format("Cannot open the backup archive {}: No such file or directory", (tmp / "none.tar.lz4").string()));
}

}  // namespace
}  // namespace dravik::core::backup
