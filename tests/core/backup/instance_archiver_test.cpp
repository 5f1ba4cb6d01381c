/*
 * Packs instance folders with archive_instance_dir and checks the archive, the log and what is
 * left on disk. Contents are checked in two ways: by decoding the frame and listing the tar
 * entries, and by extracting with standard tools or with the project's own restore. The log is
 * part of the contract: notes about left-out entries and outward links come first and a summary
 * line ends it, while the failing runs here log nothing. The last test drives TarWriter directly,
 * because a file changing size between its measuring and its reading is hard to stage through a
 * whole folder.
 */
#include "core/backup/instance_archiver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "core/backup/archive_notes.hpp"
#include "core/backup/backup_extractor.hpp"
#include "core/backup/tar_writer.hpp"
#include "core/fs/temp_sweep.hpp"
#include "tests/fixtures/backup_archives.hpp"
#include "tests/fixtures/hostile_backup_archives.hpp"
#include "tests/core/export/shell.hpp"
#include "tests/fixtures/killed_at_write.hpp"
#include "tests/fixtures/private_mounts.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::backup {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The path is 23 + 120 + 10 = 153 bytes long, past the 100-byte name field of a tar header.
const std::string kLongName = "server/world/datapacks/" + std::string(120, 'p') + "/data.json";

// A world-like instance folder; returns its files by relative name.
std::map<std::string, std::string> make_instance(const stdfs::path& dir) {
  // Sizes and names sit on edges of the tar format. The region file ends 17 bytes into a 512-byte
  // block and needs 495 bytes of padding, the name of 100 letters fills the header's name field
  // with no room for a terminator, and empty.dat has a header but no data.
  std::map<std::string, std::string> files = {
      {"instance.json", "{\"id\":\"alpha\"}"},
      {"players.json", "[]"},
      {"server/server.properties", "server-port=25565\n"},
      {"server/world/level.dat", sample_bytes(3000, 1)},
      {"server/world/region/r.0.0.mca", sample_bytes(1024 * 1024 + 17, 2)},
      {"server/logs/latest.log", std::string(200000, 'l')},
      {std::string(100, 'h'), "exactly one hundred"},
      {kLongName, "long"},
      {"server/caf\xc3\xa9.txt", "accent"},
      {"server/empty.dat", ""},
  };
  for (const auto& [name, content] : files) write_file(dir / name, content);
  // These folders are left out of the returned map on purpose, because the archiver does not
  // record empty folders.
  stdfs::create_directories(dir / "server/world/empty/deeper");
  return files;
}

// Entries keep their archive order, which the test on folder order depends on. Tests that do not
// care about order sort first.
std::vector<ReadItem> archive_entries(const stdfs::path& archive) { return tar_entries(decode_frame(read_file(archive))); }

TEST(ArchiveInstanceDirTest, StandardToolsExtractTheSameFiles) {
  tests::TempDir tmp;
  const auto files = make_instance(tmp / "instance");
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(tmp / "instance", tmp / "b.tar.lz4", log, {.workers = 3}));
  // The first command decompresses with lz4 and pipes into tar, while bsdtar recognises the
  // compression by itself. Both need the output folder to exist, so it is made again for each
  // round.
  for (const char* tool : {"lz4 -q -dc {archive} | tar -x -C {out}", "bsdtar -x -f {archive} -C {out}"}) {
    const auto out = tmp / "out";
    stdfs::remove_all(out);
    stdfs::create_directories(out);
    // The command is picked at run time, so fmt::runtime is needed to pass it as a format string;
    // the paths are quoted for the shell.
    ASSERT_EQ(tests::run_shell(fmt::format(fmt::runtime(tool), fmt::arg("archive", tests::quoted(tmp / "b.tar.lz4")),
                                           fmt::arg("out", tests::quoted(out)))),
              0)
        << tool;
    EXPECT_EQ(files_only(snapshot(out)), files) << tool;
    EXPECT_FALSE(stdfs::exists(out / "server/world/empty")) << tool << ": empty folders leave no trace";
  }
}

TEST(ArchiveInstanceDirTest, SummaryLineCountsFilesBytesAndRatio) {
  tests::TempDir tmp;
  const auto files = make_instance(tmp / "instance");
  std::uint64_t bytes = 0;
  for (const auto& [name, content] : files) bytes += content.size();
  ProgressLog log;
  // A line already in the log shows that the archiver appends: the summary must turn up at index 1
  // with this one still at index 0.
  log.lines.push_back("before");
  ASSERT_TRUE(archive_instance_dir(tmp / "instance", tmp / "b.tar.lz4", log));
  ASSERT_EQ(log.lines.size(), 2u);
  const double size = static_cast<double>(stdfs::file_size(tmp / "b.tar.lz4"));
  // Only the elapsed time is left open. The megabytes are the archive's size over 1,048,576, and
  // the ratio is content bytes over archive bytes, so tar headers and padding do not count as
  // content.
  EXPECT_THAT(log.lines[1], MatchesRegex(fmt::format(R"(Archived {} files \({} bytes\) in [0-9]+ ms\. Compressed size: {:.2f} MB \(ratio {:.2f}:1\))",
                                                     files.size(), bytes, size / 1048576.0, bytes / size)));
}

TEST(ArchiveInstanceDirTest, EmptyOrMissingFolderGivesOnlyTheEndRecords) {
  tests::TempDir tmp;
  stdfs::create_directories(tmp / "empty/sub/folder");
  // A folder that does not exist is handled like an empty one and is not an error.
  for (const char* folder : {"empty", "missing"}) {
    ProgressLog log;
    ASSERT_TRUE(archive_instance_dir(tmp / folder, tmp / "b.tar.lz4", log)) << folder;
    // A tar ends with two 512-byte blocks of zeros, and those 1,024 bytes are the whole archive
    // here.
    EXPECT_EQ(decode_frame(read_file(tmp / "b.tar.lz4")), std::string(1024, '\0')) << folder;
    ASSERT_EQ(log.lines.size(), 1u);
    // With no content the ratio is reported as 1.00, although 0 divided by the archive's size
    // would give 0.00.
    EXPECT_THAT(log.lines[0], MatchesRegex(R"(Archived 0 files \(0 bytes\) in [0-9]+ ms\. Compressed size: 0\.00 MB \(ratio 1\.00:1\))"));
  }
}

// Links go in as links, never followed; what the archive leaves out, and
// every link whose target it does not hold, is named in the log before the
// summary, which counts files only.
TEST(ArchiveInstanceDirTest, LinksStayLinksAndWhatIsLeftOutIsNamed) {
  tests::TempDir tmp;
  const auto dir = tmp / "instance";
  write_file(tmp / "outside/secret.txt", "secret");
  write_file(dir / "server/real.txt", "real");
  // A backslash in a name is stored as a slash, so this file is expected back as server/a/b. The
  // next one turns into ../evil by the same rule, which climbs out of the folder, and so it is
  // left out with a note.
  write_file(dir / "server/a\\b", "backslash");
  write_file(dir / "..\\evil", "would land outside");
  write_file(dir / "private.txt", "private");
  // The byte ff is not valid UTF-8, so the stored name holds the replacement character, bytes ef
  // bf bd, in its place.
  write_file(dir / "bad\xff.txt", "bad");
  ::chmod((dir / "private.txt").c_str(), 0600);
  ::chmod((dir / "server/real.txt").c_str(), 04755);
  stdfs::create_symlink(tmp / "outside/secret.txt", dir / "server/file-link");
  // A relative target counts from the folder that holds the link: from server, two steps up leave
  // the instance folder and reach the outside folder next to it.
  stdfs::create_directory_symlink("../../outside", dir / "server/folder-link");
  stdfs::create_symlink("real.txt", dir / "server/inside-link");
  ASSERT_EQ(::mkfifo((dir / "server/pipe").c_str(), 0644), 0);
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(dir, tmp / "b.tar.lz4", log));
  auto entries = archive_entries(tmp / "b.tar.lz4");
  // Sorted so that the check does not depend on the order in which the file system lists a folder.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Each file with its permission bits, never set-user-ID; each link with its text.
  EXPECT_THAT(entries, ElementsAre(ReadItem{"bad\xef\xbf\xbd.txt", "bad", 0644, AE_IFREG},
                                   ReadItem{"private.txt", "private", 0600, AE_IFREG},
                                   ReadItem{"server/a/b", "backslash", 0644, AE_IFREG},
                                   ReadItem{"server/file-link", "", 0777, AE_IFLNK, (tmp / "outside/secret.txt").string()},
                                   ReadItem{"server/folder-link", "", 0777, AE_IFLNK, "../../outside"},
                                   ReadItem{"server/inside-link", "", 0777, AE_IFLNK, "real.txt"},
                                   ReadItem{"server/real.txt", "real", 0755, AE_IFREG}));
  // The last line is the summary, so it is cut off before the notes are sorted and compared.
  // inside-link has no note, since its target stays within the folder.
  std::vector<std::string> notes(log.lines.begin(), log.lines.end() - 1);
  std::sort(notes.begin(), notes.end());
  EXPECT_THAT(notes, ElementsAre("Kept server/file-link as a link to " + (tmp / "outside/secret.txt").string() +
                                     ": what it points to lies outside the instance folder and is not in this backup",
                                 "Kept server/folder-link as a link to ../../outside: what it points to lies outside "
                                 "the instance folder and is not in this backup",
                                 "Left out ..\\evil: a restore would refuse its name, so it is not in this backup",
                                 "Left out server/pipe (a FIFO): only files, folders and links go into a backup, so it "
                                 "is not in this backup"));
  // The four files hold 3 + 7 + 9 + 4 = 23 bytes. The three links are in the archive but add to
  // neither number.
  EXPECT_THAT(log.lines.back(), ::testing::StartsWith("Archived 4 files (23 bytes)"));
}

// Whether a link's target lies in the instance folder is read from its text
// alone, as the folder's absolute path or its real path name it.
TEST(ArchiveInstanceDirTest, ALinkIsNamedWhenItsTextLeadsOutOfTheFolder) {
  tests::TempDir tmp;
  const auto dir = tmp / "instance";
  stdfs::create_directories(tmp / "real/instance/server");
  // The instance folder is itself reached through a link, so it has two absolute names, and a
  // target spelled with either one must count as inside.
  stdfs::create_directory_symlink(tmp / "real/instance", dir);
  struct Case {
    std::string at, target;
    bool named;
  };
  // Take server/climbs: a/../../../x goes from server into a, back to server, up to the instance
  // folder and then above it, so it is named although no folder a exists. The target ".." stops at
  // the instance folder itself and counts as inside. The sibling's path begins with the same
  // characters as the folder's, so a plain text prefix test would wrongly take it for inside.
  const std::vector<Case> cases{
      {"server/world", "worlds/main", false},
      {"server/up", "../instance.json", false},
      {"server/root", "..", false},
      {"server/dangling", "worlds/none", false},
      {"server/escapes", "../../outside", true},
      {"server/climbs", "a/../../../x", true},
      {"server/absolute-in", (dir / "server/worlds").string(), false},
      {"server/real-path-in", (tmp / "real/instance/server").string(), false},
      {"server/absolute-out", "/srv/worlds/main", true},
      {"server/sibling", (tmp / "instance-2").string(), true},
  };
  for (const auto& item : cases) stdfs::create_symlink(item.target, dir / item.at);
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(dir, tmp / "b.tar.lz4", log));
  for (const auto& item : cases) {
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [&](const std::string& line) { return line.starts_with("Kept " + item.at + " as a link"); }),
              item.named ? 1 : 0)
        << item.at << " -> " << item.target;
  }
  // Named or not, every link is archived. No regular file was made, so the entry count equals the
  // number of cases.
  EXPECT_EQ(archive_entries(tmp / "b.tar.lz4").size(), cases.size());
}

// Links of every length, their names too, come back as they were through the
// standard tools and through the restore.
TEST(ArchiveInstanceDirTest, LinksComeBackThroughTheStandardToolsAndTheRestore) {
  tests::TempDir tmp;
  const auto dir = tmp / "instance";
  write_file(dir / "server/worlds/main/level.dat", "level");
  stdfs::create_directory_symlink("worlds/main", dir / "server/world");
  // This target is 5 + 150 + 5 = 160 bytes, past the 100-byte link field of a tar header.
  stdfs::create_directory_symlink("/srv/" + std::string(150, 'w') + "/main", dir / "server/far");
  // Here the link's own last name part has 120 bytes. The ustar way of splitting a path at a slash
  // cannot help, because the part after the last slash must itself fit in 100 bytes.
  stdfs::create_symlink("level.dat", dir / "server/worlds/main" / std::string(120, 'n'));
  // The target holds a byte that is not valid UTF-8 and must come back unchanged, unlike file
  // names, where such a byte is replaced.
  stdfs::create_symlink(std::string("caf\xc3\xa9 \xff"), dir / "server/bytes");
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(dir, tmp / "b.tar.lz4", log));
  const auto expected = snapshot(dir);
  for (const char* tool : {"lz4 -q -dc {archive} | tar -x -C {out}", "bsdtar -x -f {archive} -C {out}", ""}) {
    const auto out = tmp / "out";
    stdfs::remove_all(out);
    stdfs::create_directories(out);
    // The entry with no command stands for the project's own restore, which is held to the same
    // snapshot as the tools.
    if (*tool == '\0') {
      ASSERT_TRUE(extract_backup_archive(tmp / "b.tar.lz4", out));
    } else {
      ASSERT_EQ(tests::run_shell(fmt::format(fmt::runtime(tool), fmt::arg("archive", tests::quoted(tmp / "b.tar.lz4")),
                                             fmt::arg("out", tests::quoted(out)))),
                0)
          << tool;
    }
    EXPECT_EQ(snapshot(out), expected) << tool;
  }
}

// A file nested past what a path can name (a game can make one, a folder at
// a time) is left out by name: the backup it would be in still restores.
TEST(ArchiveInstanceDirTest, AFileNoPathCanNameIsLeftOutAndTheBackupRestores) {
  tests::TempDir tmp;
  const auto dir = tmp / "instance";
  write_file(dir / "server/level.dat", "level");
  // The chain is built from a descriptor, one folder at a time, because a full path to the lower
  // levels would be refused as too long.
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name(100, 'd');
  std::string rel;
  // Each level adds 100 letters and a slash, so 41 levels make 41 * 101 = 4,141 bytes, just past
  // the 4,096 that Linux allows in a path. With 40 levels the relative path would be 4,040 bytes
  // and still fit.
  for (int i = 0; i < 41; ++i) {
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    // The child is opened before its parent is closed, since the parent's descriptor is the only
    // way to reach it.
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
    rel += name + "/";
  }
  const int file = ::openat(at, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(at);
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(dir, tmp / "b.tar.lz4", log));
  EXPECT_THAT(log.lines, ::testing::Contains("Left out " + rel + "deep.txt: a restore would refuse its name, so it "
                                             "is not in this backup"));
  // The file that could be named must come back, so one unreachable file does not cost the rest of
  // the backup.
  auto restored = extract_backup_archive(tmp / "b.tar.lz4", tmp / "out");
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(read_file(tmp / "out/server/level.dat"), "level");
  // The deep folders go by descriptors: no path reaches their bottom.
  ASSERT_EQ(tests::run_shell("rm -rf " + tests::quoted(dir)), 0);
}

// A game may fill its folder with millions of pipes: the log names the
// first hundred and counts the rest in one line.
TEST(ArchiveInstanceDirTest, TheLogNamesAHundredEntriesAndCountsTheRest) {
  tests::TempDir tmp;
  const auto dir = tmp / "instance";
  stdfs::create_directories(dir);
  for (int i = 0; i < 130; ++i) ASSERT_EQ(::mkfifo((dir / fmt::format("pipe{}", i)).c_str(), 0644), 0);
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(dir, tmp / "b.tar.lz4", log));
  // The log holds 100 named pipes, one line for the remaining 130 - 100 = 30, and the summary, 102
  // lines in all. The counting line therefore sits at index 100, straight after the last named
  // one.
  ASSERT_EQ(log.lines.size(), ArchiveNotes::kMaxNamed + 2);
  EXPECT_EQ(log.lines[ArchiveNotes::kMaxNamed],
            "... and 30 more entries left out or linked outside the instance folder, not named here: they are not in "
            "this backup");
}

// A mount point anywhere in the folder is left out by name, never asked
// anything: one that never answers holds the backup no more than one that does.
TEST(ArchiveInstanceDirTest, MountPointsAreLeftOutUnasked) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  tests::TempDir tmp;
  const auto dir = tmp / "instance";
  write_file(dir / "server/world/level.dat", "level");
  write_file(tmp / "operator/data.bin", "operator's");
  // A mount needs an existing folder to cover, so both mount points are made before anything is
  // mounted.
  stdfs::create_directories(dir / "server/world/region");
  stdfs::create_directories(dir / "server/shared");
  // The bound folder lies in the same temporary folder as the instance. Both sides normally share
  // one device number, so comparing device numbers would not reveal this mount.
  auto bound = tests::ScopedMount::bind(tmp / "operator", dir / "server/shared");
  ASSERT_TRUE(bound) << bound.error();
  auto stalled = tests::ScopedMount::stalled_over(dir / "server/world/region");
  // Skipping here gives up the checks on the bind mount as well, because the archive is not made
  // until both mounts are in place.
  if (!stalled) GTEST_SKIP() << "no FUSE here: " << stalled.error();
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(dir, tmp / "b.tar.lz4", log));
  std::vector<std::string> names;
  for (const auto& entry : archive_entries(tmp / "b.tar.lz4")) names.push_back(entry.name);
  // One name is left: data.bin, visible through the bind mount, must not be archived under
  // server/shared.
  EXPECT_THAT(names, ElementsAre("server/world/level.dat"));
  EXPECT_THAT(log.lines, ::testing::Contains("Left out server/shared: it is a mount point, so what is mounted there is not in "
                                  "this backup"));
  EXPECT_THAT(log.lines, ::testing::Contains("Left out server/world/region: it is a mount point, so what is mounted there is "
                                  "not in this backup"));
}

TEST(ArchiveInstanceDirTest, FolderFilesComeBeforeTheirSubFolders) {
  tests::TempDir tmp;
  write_file(tmp / "i/top.txt", "1");
  write_file(tmp / "i/server/mid.txt", "2");
  write_file(tmp / "i/server/world/low.txt", "3");
  ProgressLog log;
  ASSERT_TRUE(archive_instance_dir(tmp / "i", tmp / "b.tar.lz4", log));
  std::vector<std::string> names;
  for (const auto& entry : archive_entries(tmp / "b.tar.lz4")) names.push_back(entry.name);
  // Compared without sorting, since the order is what is being tested.
  EXPECT_THAT(names, ElementsAre("top.txt", "server/mid.txt", "server/world/low.txt"));
}

TEST(ArchiveInstanceDirTest, AnUnwritableArchiveIsAnErrorAndLogsNothing) {
  tests::TempDir tmp;
  write_file(tmp / "i/top.txt", "1");
  ProgressLog log;
  // The parent folders do not exist and the archiver is not expected to make them, so creating the
  // file fails before anything is logged.
  auto done = archive_instance_dir(tmp / "i", tmp / "no/such/folder/b.tar.lz4", log);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message, ::testing::StartsWith("Cannot create the backup archive "));
  EXPECT_TRUE(log.lines.empty());
}

// Lists hidden names too, so a leftover temporary file would show up and fail the checks that
// expect an empty folder or just the archive.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The restore's own limits, lowered through its settings, bound the archive:
// a folder past either fails with the totals and leaves no file behind, and
// one exactly at both is archived and restored under the same settings.
TEST(ArchiveInstanceDirTest, AFolderPastWhatARestoreAcceptsLeavesNothing) {
  // The error names just the limits that were passed. 1,003 files of 4 bytes are 4,012 bytes and
  // break the file limit alone; 3 files are 12 bytes and break a limit of 10. The sparse case sets
  // no limit of its own and is one byte over the standing 10 GiB, 10,737,418,240 bytes. The last
  // case meets both limits exactly and must pass.
  struct Case {
    std::string name;
    std::optional<std::string> max_files, max_bytes;
    std::size_t files;        // of 4 bytes each
    std::uint64_t sparse = 0;  // the size of one more file, holding no data
    std::string error;         // empty: archived
  } cases[] = {
      {"more files", "1000", {}, 1003, 0, "the instance holds 1,003 files; a restore accepts 1,000"},
      {"more bytes", {}, "10", 3, 0, "the instance holds 12 bytes; a restore accepts 10"},
      {"both", "2", "10", 3, 0, "the instance holds 3 files and 12 bytes; a restore accepts 2 files and 10 bytes"},
      {"a sparse file counts its full size", {}, {}, 0, (std::uint64_t{10} << 30) + 1,
       "the instance holds 10,737,418,241 bytes; a restore accepts 10,737,418,240"},
      {"exactly at both", "3", "12", 3, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir tmp;
    for (std::size_t i = 0; i < c.files; ++i) write_file(tmp / fmt::format("i/server/f{:04}", i), "data");
    if (c.sparse > 0) {
      write_file(tmp / "i/server/world/sparse.dat", "");
      // Growing an empty file by resizing leaves a hole, so more than 10 GiB of length costs next
      // to no disk.
      stdfs::resize_file(tmp / "i/server/world/sparse.dat", c.sparse);
    }
    stdfs::create_directories(tmp / "backups");
    tests::ScopedEnv files(kEntriesVariable, c.max_files), bytes(kBytesVariable, c.max_bytes);
    ProgressLog log;
    auto done = archive_instance_dir(tmp / "i", tmp / "backups/b.tar.lz4", log);
    if (!c.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
      EXPECT_TRUE(log.lines.empty());
      // The folder must be empty, so neither the archive nor a temporary file may outlast the
      // failure.
      EXPECT_THAT(names_in(tmp / "backups"), ::testing::IsEmpty());
      continue;
    }
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_THAT(names_in(tmp / "backups"), ElementsAre("b.tar.lz4"));
    // The lowered limits are still set here, so the restore is held to the same numbers the
    // archiver was.
    EXPECT_TRUE(extract_backup_archive(tmp / "backups/b.tar.lz4", tmp / "restored"));
    EXPECT_EQ(files_only(snapshot(tmp / "restored")), files_only(snapshot(tmp / "i")));
  }
}

// A folder an install killed midway left at the top of the instance folder
// is neither archived nor counted against what a restore accepts; names
// that only look alike, or lie deeper, are the instance's own.
TEST(ArchiveInstanceDirTest, AKilledInstallsFolderIsLeftOutAndNotCounted) {
  tests::TempDir tmp;
  // This is the leftover folder: it sits at the top and has six characters after the last dot. Its
  // five files and the three others would make eight, well over the limit of three set below.
  for (int i = 0; i < 5; ++i) write_file(tmp / fmt::format("i/.server.installing-AbC123/libraries/l{}.jar", i), "jar");
  // This one also lies at the top, but just three characters follow the last dot, so it counts as
  // the instance's own.
  write_file(tmp / "i/.server.installing-Zz9/short.txt", "kept");
  write_file(tmp / "i/server/.server.installing-AbC123/deeper.txt", "kept");
  write_file(tmp / "i/server/server.properties", "motd=x\n");
  stdfs::create_directories(tmp / "backups");
  // Three files fit; with the leftover's five counted the archive would not.
  tests::ScopedEnv files(kEntriesVariable, "3"), bytes(kBytesVariable, std::nullopt);
  ProgressLog log;
  auto done = archive_instance_dir(tmp / "i", tmp / "backups/b.tar.lz4", log);
  ASSERT_TRUE(done) << done.error().message;
  std::vector<std::string> names;
  for (const auto& entry : archive_entries(tmp / "backups/b.tar.lz4")) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".server.installing-Zz9/short.txt", "server/.server.installing-AbC123/deeper.txt",
                                 "server/server.properties"));
  // The summary is the first line in the log, so the leftover folder is dropped without a note,
  // unlike pipes or mount points.
  EXPECT_THAT(log.lines[0], ::testing::StartsWith("Archived 3 files"));
}

// A run killed while it writes leaves its temporary file, never a file
// under the archive's name, and the start-up sweep removes the temporary.
TEST(ArchiveInstanceDirTest, AKilledRunLeavesOnlyATemporaryTheStartUpSweepRemoves) {
  tests::TempDir tmp;
  make_instance(tmp / "instance");
  stdfs::create_directories(tmp / "backups");
  // The run ends inside a write, so no code after that point gets to remove or rename the file.
  const auto signal = tests::run_killed_at_first_write([&] {
    ProgressLog log;
    (void)archive_instance_dir(tmp / "instance", tmp / "backups/b.tar.lz4", log, {.workers = 0});
  });
  // SIGXFSZ is the signal for a write past the file size limit. Seeing it proves that the run died
  // at the write and did not finish or fail by itself.
  EXPECT_EQ(signal, SIGXFSZ);
  const auto left = names_in(tmp / "backups");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::is_temporary_name(left[0])) << left[0];
  // The sweep starts at the temporary root and not at backups, so it has to go down into folders.
  // It must remove exactly one file, leaving the instance's own files alone.
  EXPECT_EQ(fs::remove_temporaries_beneath(tmp.path()), 1u);
  EXPECT_THAT(names_in(tmp / "backups"), ::testing::IsEmpty());
}

TEST(TarWriterTest, EntryHoldsExactlyTheHeaderSize) {
  // A file that grew since its size was read is cut; one that shrank is padded.
  tests::TempDir tmp;
  write_file(tmp / "data", "0123456789");
  fs::OwnedFd out(::open((tmp / "b.tar.lz4").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  {
    // The frame writer works on the raw descriptor, so this block ends its life before out is
    // closed and the archive is read back.
    auto frame = Lz4FrameWriter::start(out.get(), "b");
    ASSERT_TRUE(frame);
    TarWriter tar(**frame);
    // The file holds 10 bytes. A stated size of 4 stores "0123", and a stated size of 14 stores
    // the ten digits and four zero bytes. Writing any other amount would shift the headers that
    // follow, and a reader would lose its place.
    for (std::uint64_t size : {4u, 14u}) {
      // Opened anew for each entry, so reading starts at the beginning of the file.
      fs::OwnedFd in(::open((tmp / "data").c_str(), O_RDONLY | O_CLOEXEC));
      auto added = tar.add_file(in.get(), fmt::format("size{}", size), size, 0, 0644, "data");
      ASSERT_TRUE(added);
      EXPECT_EQ(*added, TarWriter::Added::Written);
    }
    fs::OwnedFd in(::open((tmp / "data").c_str(), O_RDONLY | O_CLOEXEC));
    // The name resolves to ../x, above the root. It is reported as skipped and not as an error, so
    // the writer can go on and finish the archive.
    auto skipped = tar.add_file(in.get(), "a/../../x", 10, 0, 0644, "data");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, TarWriter::Added::Skipped);
    ASSERT_TRUE(tar.finish());
  }
  out.close();
  // The skipped name left no entry behind. The padded content is built with an explicit length of
  // 14, because a string made from the literal alone would end at its first zero byte.
  EXPECT_THAT(archive_entries(tmp / "b.tar.lz4"),
              ElementsAre(ReadItem{"size4", "0123", 0644, AE_IFREG},
                          ReadItem{"size14", std::string("0123456789\0\0\0\0", 14), 0644, AE_IFREG}));
}

}  // namespace
}  // namespace dravik::core::backup
