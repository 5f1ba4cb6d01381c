/*
 * Exercises replacing an instance's folder with the contents of a backup. A restore holds the
 * instance, finds the archive, stops a running server, moves the folder into rollback, unpacks,
 * has the record reloaded and deletes the rollback; a failure after the move brings the old folder
 * back. One fixture uses a fake server that lists the calls acting on it, so their order can be
 * compared; the other uses the real holder and registry. Snapshots of the folders show what
 * changed on disk.
 */
#include "server/services/backups/backup_restore.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/backup/instance_archiver.hpp"
#include "core/fs/mount_points.hpp"
#include "core/fs/temp_sweep.hpp"
#include "server/services/backups/backup_recovery.hpp"
#include "server/services/backups/backup_service.hpp"
#include "server/services/backups/lifecycle_instance_holder.hpp"
#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/hostile_backup_archives.hpp"
#include "tests/fixtures/immutable_file.hpp"
#include "tests/fixtures/private_mounts.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/services/backups/lifecycle_fixture.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::backup::testing::framed;
using core::backup::testing::hostile_backup_archives;
using core::backup::testing::kBytesVariable;
using core::backup::testing::kEntriesVariable;
using core::backup::testing::snapshot;
using core::backup::testing::TarItem;
using core::model::InstanceError;
using Tree = std::map<std::string, std::string>;

constexpr std::string_view kId = "alpha";
constexpr std::string_view kBackup = "backup-1700000000000-0";
// The fixed time given to the service. It ends in 999 where the backup's id has 000, so the suffix
// of a rollback folder kept by time cannot be confused with the id.
constexpr std::int64_t kNow = 1700000000999;
constexpr std::string_view kOldRecord =
    R"({"id": "alpha", "name": "Alpha", "internalMcPort": 25700, "externalMcPort": 25570})";
// Differs from the old record only in the name, so the name alone tells which of the two is in
// place.
constexpr std::string_view kRestoredRecord =
    R"({"id": "alpha", "name": "Restored", "internalMcPort": 25700, "externalMcPort": 25570})";

// What the held instance does and answers, and every call made on it.
struct FakeServer {
  bool running = false;
  bool outlives_stop = false;  // a stop that reports success leaves it running
  // An error set here is returned by the matching call; left empty, the call succeeds.
  std::optional<InstanceError> hold_error = std::nullopt;
  std::optional<InstanceError> stop_error = std::nullopt;
  std::optional<InstanceError> reload_error = std::nullopt;
  // One line for each call in the order made. is_running() adds none, so the lists do not depend
  // on how often it is asked.
  std::vector<std::string> calls = {};
};

// Works on the fixture's FakeServer by reference, so the calls can still be read after the hold
// has been destroyed.
class FakeHeld final : public HeldInstance {
 public:
  explicit FakeHeld(FakeServer& server) : server_(server) {}
  // A hold ends with its destruction, so "release" standing last shows that all calls before it
  // were made while the instance was held.
  ~FakeHeld() override { server_.calls.push_back("release"); }

  bool is_running() const override { return server_.running; }
  bool send_command(std::string_view command) override {
    server_.calls.push_back("send " + std::string(command));
    return server_.running;
  }
  std::expected<void, InstanceError> stop() override {
    server_.calls.push_back("stop");
    // A failed stop returns before the running flag is cleared. With outlives_stop the call
    // succeeds but the flag stays set, so the caller finds out only by asking is_running() again.
    if (server_.stop_error) return std::unexpected(*server_.stop_error);
    if (!server_.outlives_stop) server_.running = false;
    return {};
  }
  std::expected<void, InstanceError> start() override {
    server_.calls.push_back("start");
    return {};
  }
  std::expected<void, InstanceError> reload_after_restore() override {
    server_.calls.push_back("reload");
    if (server_.reload_error) return std::unexpected(*server_.reload_error);
    return {};
  }

 private:
  FakeServer& server_;
};

class FakeHolder final : public InstanceHolder {
 public:
  explicit FakeHolder(FakeServer& server) : server_(server) {}
  std::expected<std::unique_ptr<HeldInstance>, InstanceError> hold(const std::string& id,
                                                                   instance::OperationKind kind) override {
    // Logged before the error is returned, so a refused hold shows up without a release. A kind
    // other than restore is logged as a question mark, which would not match the lists expected
    // here.
    server_.calls.push_back(fmt::format("hold {} {}", id, kind == instance::OperationKind::restore ? "restore" : "?"));
    if (server_.hold_error) return std::unexpected(*server_.hold_error);
    return std::make_unique<FakeHeld>(server_);
  }

 private:
  FakeServer& server_;
};

// Provides the instance alpha with an old world, a link to a file outside it and an open registry.
// The holders made by service() refer to the fixture's fake server, which outlives them as a
// member; a test sets its flags before the restore and reads its calls afterwards.
class BackupRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.write_record(std::string(kId), kOldRecord);
    registry.dir().write("instances/alpha/server/world/level.dat", "old world");
    // The link created next lies in instances/alpha/server, so its three steps up lead to the data
    // folder and from there to this file.
    registry.dir().write("outside/keep.txt", "keep");
    // A link inside the instance is moved and moved back as the link, never followed.
    fs::create_symlink("../../../outside/keep.txt", instance_dir() / "server/outside-link");
    // Opened after the record is written, so that alpha is there to be found.
    manager = registry.open();
    ASSERT_TRUE(manager);
  }

  fs::path data() const { return registry.dir().path(); }
  fs::path instance_dir() const { return data() / "instances" / kId; }
  fs::path backups_dir() const { return data() / "backups" / kId; }
  fs::path rollback_dir() const { return backups_dir() / kRollbackFolderName / kBackup; }

  // Each call builds a new service over the same folder, registry and fake server, so what one
  // restore leaves for the next is on disk or in those. The rename function can be replaced to
  // make the moves of the folder fail.
  BackupService service(bool with_holder = true, RenameAt rename = ::renameat) {
    BackupRunOptions options;
    if (with_holder) options.holder = std::make_shared<FakeHolder>(server);
    options.rename = rename;
    return BackupService(data(), manager, [] { return kNow; }, options);
  }

  // Writes the bytes as given and no record beside them, so these restores rest on the archive
  // alone.
  void put_archive(std::string_view bytes, std::string_view id = kBackup) const {
    registry.dir().write((fs::path("backups") / kId / (std::string(id) + ".tar.lz4")).string(), bytes);
  }

  // Has no outside-link, unlike the fixture's folder, so a link still present after a restore
  // would mean that the old folder was merged and not replaced.
  static std::string restored_archive() {
    return framed({{"instance.json", std::string(kRestoredRecord)},
                   {"server/world/level.dat", "restored world"},
                   {"players.json", "[]"}});
  }

  tests::LogCapture logs;
  tests::RegistryFixture registry;
  std::shared_ptr<instance::InstanceManager> manager;
  FakeServer server;
};

TEST_F(BackupRestoreTest, ARestoreStopsTheServerReplacesTheFolderAndLeavesItStopped) {
  put_archive(restored_archive());
  server.running = true;
  auto restored = service().restore_backup(std::string(kId), std::string(kBackup));
  ASSERT_TRUE(restored) << restored.error().message;

  EXPECT_EQ(snapshot(instance_dir()), (Tree{{"instance.json", std::string(kRestoredRecord)},
                                            {"server", "<dir>"},
                                            {"players.json", "[]"},
                                            {"server/world", "<dir>"},
                                            {"server/world/level.dat", "restored world"}}));
  // symlink_status looks at the entry itself, so even a link whose target is missing would count
  // as left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(rollback_dir())));
  EXPECT_EQ(tests::read_file(data() / "outside/keep.txt"), "keep");
  // The order matters: the stop comes before anything moves, the reload after the new files are in
  // place. There is no "start", although the server was running when the restore began.
  EXPECT_EQ(server.calls, (std::vector<std::string>{"hold alpha restore", "stop", "reload", "release"}));
  EXPECT_FALSE(server.running);
  const std::string lines = logs.lines();
  EXPECT_TRUE(tests::contains(lines, "Stopping instance alpha before restore")) << lines;
  EXPECT_TRUE(tests::contains(lines, "Moved pre-restore instance state to rollback folder: " + rollback_dir().string()));
  EXPECT_TRUE(tests::contains(lines, "Restored backup backup-1700000000000-0 into instance alpha"));
}

// An operator's world linked into the server folder, from another disk or
// from beside it: the backup keeps the link (naming it when what it points to
// lies outside), and the restore brings the link back without touching what
// it points to; a world inside the folder comes back as backed up.
TEST_F(BackupRestoreTest, ALinkedWorldComesBackAsTheLinkItWas) {
  struct Layout {
    std::string name;
    std::string target;  // the link's text; relative to the server folder
    fs::path world;      // where the world's files lie
    bool outside;
  };
  const std::vector<Layout> layouts{
      {"a world on another disk", (data() / "disk/worlds/main").string(), data() / "disk/worlds/main", true},
      {"a world beside it", "worlds/main", instance_dir() / "server/worlds/main", false},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Clears what the fixture or the previous round left, because the link is created at
    // server/world and that fails if something is already there.
    fs::remove_all(instance_dir() / "server/world");
    fs::remove_all(instance_dir() / "server/worlds");
    fs::remove_all(data() / "disk");
    fs::create_directories(layout.world);
    registry.dir().write(fs::relative(layout.world / "level.dat", data()).string(), "backed-up level");
    fs::create_directory_symlink(layout.target, instance_dir() / "server/world");
    auto backups = service();
    auto entry = backups.run_backup(std::string(kId), "manual");
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->status, "completed");
    // Counts only the line for server/world. The fixture's own outside-link also points outside
    // the instance, but at another path, and so does not disturb the count.
    const auto named = std::count_if(entry->logs.begin(), entry->logs.end(), [&](const std::string& line) {
      return line == "Kept server/world as a link to " + layout.target +
                         ": what it points to lies outside the instance folder and is not in this backup";
    });
    EXPECT_EQ(named, layout.outside ? 1 : 0) << ::testing::PrintToString(entry->logs);

    // Changes the world after the backup, so that the text read after the restore tells whether
    // the file was replaced.
    registry.dir().write(fs::relative(layout.world / "level.dat", data()).string(), "changed level");
    auto restored = backups.restore_backup(std::string(kId), entry->id);
    ASSERT_TRUE(restored) << restored.error().message;
    ASSERT_TRUE(fs::is_symlink(instance_dir() / "server/world"));
    EXPECT_EQ(fs::read_symlink(instance_dir() / "server/world"), layout.target);
    // The outside world was not in the archive and the restore did not touch it, so the later
    // change stays. The inside one was packed as server/worlds/main/level.dat and returns to its
    // backed-up text, read here through the link.
    EXPECT_EQ(tests::read_file(instance_dir() / "server/world/level.dat"),
              layout.outside ? "changed level" : "backed-up level");
    // The outside-link of the fixture comes back too, its file untouched.
    EXPECT_EQ(fs::read_symlink(instance_dir() / "server/outside-link"), "../../../outside/keep.txt");
    EXPECT_EQ(tests::read_file(data() / "outside/keep.txt"), "keep");
    // This rollback would be named by the id of the backup just made, not by kBackup, hence the
    // path built from the parent folder.
    EXPECT_FALSE(fs::exists(rollback_dir().parent_path() / entry->id));
  }
}

TEST_F(BackupRestoreTest, AStoppedInstanceOrAMissingFolderIsRestoredWithoutAStop) {
  put_archive(restored_archive());
  // The registry was opened before this, so alpha is still known although its folder is gone. With
  // nothing to move aside, the log must not claim a move; and as the fake server is not running by
  // default, the list has no stop.
  fs::remove_all(instance_dir());
  auto restored = service().restore_backup(std::string(kId), std::string(kBackup));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(tests::read_file(instance_dir() / "server/world/level.dat"), "restored world");
  EXPECT_EQ(server.calls, (std::vector<std::string>{"hold alpha restore", "reload", "release"}));
  EXPECT_FALSE(tests::contains(logs.lines(), "Moved pre-restore"));
}

// A backup and its restore bring every file back with its permission bits,
// whatever the umask: a start script stays executable, a secret private.
TEST_F(BackupRestoreTest, FilesComeBackWithTheirPermissionBits) {
  tests::plant_moded_files(instance_dir());
  auto taken = service().run_backup(std::string(kId), kManualTrigger);
  ASSERT_TRUE(taken) << taken.error().message;
  // For new files a umask of 022 strips write permission for group and others, and 077 strips all
  // their permissions. Running both shows whether the restored modes depend on how the files are
  // created.
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    tests::ScopedUmask umask(mask);
    // Reduces the files to read-only for the owner in each round, so that matching modes
    // afterwards come from the archive and not from files left as they were.
    for (const auto& file : tests::kModedFiles) fs::permissions(instance_dir() / file.path, fs::perms::owner_read);
    auto restored = service().restore_backup(std::string(kId), taken->id);
    ASSERT_TRUE(restored) << restored.error().message;
    tests::expect_modes_kept(instance_dir());
  }
}

// Refusals before anything is touched: the server is not stopped and the
// instance folder stays as it is.
TEST_F(BackupRestoreTest, RefusalsTouchNothing) {
  // Three near misses follow: backup-1-1 is a link to a good archive outside the backups folder,
  // backup-2-2 is a directory with an archive's name, and backup-3 is a good archive whose id
  // lacks the second number.
  registry.dir().write("elsewhere/backup-1-1.tar.lz4", restored_archive());
  fs::create_directories(backups_dir());
  fs::create_symlink(data() / "elsewhere/backup-1-1.tar.lz4", backups_dir() / "backup-1-1.tar.lz4");
  fs::create_directories(backups_dir() / "backup-2-2.tar.lz4");
  put_archive(restored_archive(), "backup-3");
  // No archive named by kBackup exists in this test, yet the "gone" and busy cases expect the
  // error of the hold: the instance is held first and the archive looked up afterwards.
  struct Case {
    std::string instance, backup;
    std::optional<InstanceError> hold_error;
    BackupError expected;
  } cases[] = {
      {"../alpha", std::string(kBackup), {}, BackupError::not_found("Instance not found: ../alpha")},
      {"gone", std::string(kBackup), InstanceError::not_found("Instance not found: gone"),
       BackupError::not_found("Instance not found: gone")},
      {"alpha", std::string(kBackup), instance::operation_busy("Alpha", instance::OperationKind::backup),
       BackupError::conflict("Instance 'Alpha' is busy: backup in progress")},
      {"alpha", "backup-9-9", {}, BackupError::not_found("Backup archive not found: backup-9-9")},
      {"alpha", "backup-3", {}, BackupError::not_found("Backup archive not found: backup-3")},
      {"alpha", "../alpha/backup-3", {}, BackupError::not_found("Backup archive not found: ../alpha/backup-3")},
      // A link leading out of backups/ is not an archive of this instance.
      {"alpha", "backup-1-1", {}, BackupError::not_found("Backup archive not found: backup-1-1")},
      {"alpha", "backup-2-2", {}, BackupError::not_found("Backup archive not found: backup-2-2")},
  };
  const Tree before = snapshot(data());
  for (const auto& c : cases) {
    // A new FakeServer also empties the list of calls from the previous case. It is running, so a
    // needless stop would show both in the flag and in the list.
    server = FakeServer{.running = true, .hold_error = c.hold_error};
    auto refused = service().restore_backup(c.instance, c.backup);
    ASSERT_FALSE(refused) << c.backup;
    EXPECT_EQ(refused.error(), c.expected) << c.instance << " " << c.backup;
    EXPECT_TRUE(server.running) << c.backup;
    EXPECT_TRUE(std::ranges::find(server.calls, "stop") == server.calls.end()) << c.backup;
  }
  // The snapshot lists directories too, so not even an empty rollback folder may be left by one of
  // the cases.
  EXPECT_EQ(snapshot(data()), before);
  // Without a holder the instance cannot be claimed, and the restore fails instead of going ahead
  // unclaimed.
  const auto no_holder = service(false).restore_backup(std::string(kId), std::string(kBackup));
  ASSERT_FALSE(no_holder);
  EXPECT_EQ(no_holder.error().kind, BackupError::Kind::Io);
}

// The folder moves aside whole: an operator's folder mounted in it would go
// along, into the backups folder and out of the server's use. The restore is
// refused by name before the server is stopped or anything moves; once the
// mount is gone the same restore goes through.
TEST_F(BackupRestoreTest, AMountPointInTheFolderRefusesTheRestoreBeforeAnythingMoves) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  put_archive(restored_archive());
  for (int i = 0; i < 3; ++i) registry.dir().write(fmt::format("regions/r.0.{}.mca", i), "the operator's");
  // A bind mount covers an existing directory, so the mount point has to be created first.
  fs::create_directories(instance_dir() / "server/world/region");
  // Held in an optional so that the test can end the mount midway with reset().
  std::optional<tests::ScopedMount> mounted;
  {
    auto mounting = tests::ScopedMount::bind(data() / "regions", instance_dir() / "server/world/region");
    ASSERT_TRUE(mounting) << mounting.error();
    mounted.emplace(std::move(*mounting));
  }
  const Tree before = snapshot(data());
  server.running = true;
  auto refused = service().restore_backup(std::string(kId), std::string(kBackup));
  ASSERT_FALSE(refused);
  // The message gives the instance's display name, Alpha, and the mount point's path below the
  // server folder, world/region.
  EXPECT_EQ(refused.error(), BackupError::conflict("The backup cannot be restored into instance 'Alpha': world/region "
                                                   "in its server folder is a mount point; unmount it first"));
  // The mount check falls between the hold and the stop, so players on a running server do not
  // lose it to a restore that cannot happen.
  EXPECT_EQ(server.calls, (std::vector<std::string>{"hold alpha restore", "release"}));
  EXPECT_TRUE(server.running);
  EXPECT_EQ(snapshot(data()), before);
  // A folder moved aside would have carried the mount with it, so this looks for one under the
  // backups folder.
  EXPECT_EQ(core::fs::mount_points_within(backups_dir()), std::vector<fs::path>{});

  mounted.reset();
  ASSERT_TRUE(service().restore_backup(std::string(kId), std::string(kBackup)));
  EXPECT_EQ(tests::read_file(instance_dir() / "server/world/level.dat"), "restored world");
  // The operator's three files outlive the restore, though the folder they had been mounted in was
  // replaced.
  EXPECT_EQ(snapshot(data() / "regions").size(), 3u);
}

TEST_F(BackupRestoreTest, ALinkThatStaysInTheBackupsFolderCounts) {
  registry.dir().write("backups/other/backup-5-5.tar.lz4", restored_archive());
  fs::create_directories(backups_dir());
  // Seen from backups/alpha, the target is backups/other/backup-5-5.tar.lz4. It belongs to another
  // instance's folder but still lies under backups/, and that is the limit that counts.
  fs::create_symlink("../other/backup-5-5.tar.lz4", backups_dir() / "backup-5-5.tar.lz4");
  auto restored = service().restore_backup(std::string(kId), "backup-5-5");
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(tests::read_file(instance_dir() / "server/world/level.dat"), "restored world");
}

TEST_F(BackupRestoreTest, NothingMovesWhileTheServerLives) {
  put_archive(restored_archive());
  const Tree before = snapshot(data());
  // A server can outlive the stop in two ways: the stop reports an error, whose text is passed on,
  // or it reports success while is_running() still says yes. The second needs a check of its own
  // after the stop.
  struct Case {
    std::optional<InstanceError> stop_error;
    bool outlives_stop;
    std::string message;
  } cases[] = {
      {InstanceError::io("Server did not stop after the forced kill"), false,
       "Server did not stop after the forced kill"},
      {{}, true, "Instance alpha is still running; nothing was restored"},
  };
  for (const auto& c : cases) {
    server = FakeServer{.running = true, .outlives_stop = c.outlives_stop, .stop_error = c.stop_error};
    auto refused = service().restore_backup(std::string(kId), std::string(kBackup));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), BackupError::io(c.message));
    EXPECT_EQ(snapshot(data()), before);
    EXPECT_EQ(server.calls, (std::vector<std::string>{"hold alpha restore", "stop", "release"}));
  }
}

// Every hostile archive: its sentence behind the rolled-back one, the same
// instance folder (the very folder, moved back), nothing else touched and a
// stale rollback folder kept under a new name.
TEST_F(BackupRestoreTest, HostileArchivesLeaveTheInstanceAsItWas) {
  // An older folder already lies where this restore will put the instance. It has to be moved out
  // of the way first, or the instance could not take that name.
  registry.dir().write((fs::path("backups") / kId / kRollbackFolderName / kBackup / "stale.txt").string(), "stale");
  for (const auto& c : hostile_backup_archives()) {
    put_archive(c.archive);
    Tree expected;
    const std::string stale_prefix = (fs::path("backups") / kId / kRollbackFolderName / kBackup).string();
    const std::string kept_prefix = stale_prefix + "." + std::to_string(kNow);
    // Predicts the tree after the failed restore: every path as it is now, except the stale folder
    // and its contents, whose prefix changes. So backup-1700000000000-0/stale.txt becomes
    // backup-1700000000000-0.1700000000999/stale.txt. The slash in the comparison keeps a sibling
    // whose name merely begins the same way from being renamed as well.
    for (auto& [path, content] : snapshot(data())) {
      const bool stale = path == stale_prefix || path.starts_with(stale_prefix + "/");
      expected[stale ? kept_prefix + path.substr(stale_prefix.size()) : path] = content;
    }
    struct stat folder_before {};
    ASSERT_EQ(::stat(instance_dir().c_str(), &folder_before), 0);

    tests::ScopedEnv entries(kEntriesVariable, c.entries), bytes(kBytesVariable, c.bytes);
    server = FakeServer{.running = true};
    auto failed = service().restore_backup(std::string(kId), std::string(kBackup));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), BackupError::io(fmt::format(kRestoreRolledBack, c.message))) << c.name;
    EXPECT_EQ(snapshot(data()), expected) << c.name;
    struct stat folder_after {};
    ASSERT_EQ(::stat(instance_dir().c_str(), &folder_after), 0);
    // An equal inode number shows that the folder itself was moved back; a copy made from the one
    // in rollback would have a number of its own.
    EXPECT_EQ(folder_after.st_ino, folder_before.st_ino) << c.name;
    // There is no reload, since the failure comes before the archive's record is taken up.
    EXPECT_EQ(server.calls, (std::vector<std::string>{"hold alpha restore", "stop", "release"})) << c.name;
    EXPECT_TRUE(tests::contains(logs.lines(), "kept as " + (data() / kept_prefix).string())) << c.name;

    // The kept folder goes back to being the stale one for the next case.
    fs::rename(data() / kept_prefix, data() / stale_prefix);
  }
}

// Takes the place of renameat and fails as it does between two file systems: it returns -1 with
// errno set to EXDEV, whose text ends the expected message.
int cross_device(int, const char*, int, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(BackupRestoreTest, AMoveAcrossFileSystemsMovesNothing) {
  put_archive(restored_archive());
  const Tree before = snapshot(data());
  // The restore does not fall back to copying when the rename is refused; it fails with the
  // instance still in its place.
  auto failed = service(true, cross_device).restore_backup(std::string(kId), std::string(kBackup));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), BackupError::io(fmt::format("Could not move {} to {}: Invalid cross-device link",
                                                        instance_dir().string(), rollback_dir().string())));
  // erase() ignores a key that is absent, so the comparison holds whether the rollback parent was
  // left or not.
  Tree after = snapshot(data());
  after.erase((fs::path("backups") / kId / kRollbackFolderName).string());  // the empty parent may stay
  EXPECT_EQ(after, before);
}

// Renames the first time, refuses every later time: the move aside works,
// the move back does not.
int only_the_first_rename(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  // The counter is static because a plain function pointer carries no state. It is not reset, so
  // the function serves one restore in a process.
  static int calls = 0;
  if (calls++ == 0) return ::renameat(old_dir, old_name, new_dir, new_name);
  errno = EXDEV;
  return -1;
}

TEST_F(BackupRestoreTest, AFailedRollbackKeepsThePreviousStateInTheRollbackFolder) {
  // The entry climbing out of the folder makes the unpacking fail. By then the first rename has
  // been used up for the move aside, so the move back is the one refused.
  put_archive(framed({{"../x", "x"}}));
  const Tree before = snapshot(instance_dir());
  auto failed = service(true, only_the_first_rename).restore_backup(std::string(kId), std::string(kBackup));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), BackupError::io(fmt::format("Could not move {} back to {}: Invalid cross-device link",
                                                        rollback_dir().string(), instance_dir().string())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(instance_dir())));  // the partly restored folder is gone
  // This is now the only copy of the old state, so it must be kept. Its name is the plain backup
  // id, which the start-up pass takes for an unfinished restore and moves back.
  EXPECT_EQ(snapshot(rollback_dir()), before);
  EXPECT_TRUE(tests::contains(logs.lines(), "could not be rolled back")) << logs.lines();
}

TEST_F(BackupRestoreTest, OnlyTheRollbackRemovalFailingStillSucceedsAndReloads) {
  put_archive(restored_archive());
  registry.dir().write("instances/alpha/server/pinned/file.txt", "pinned");
  // An immutable directory refuses the removal of its entries, yet moves along when a folder above
  // it is renamed. So the move aside works and only the later deletion fails.
  tests::ImmutableFile pinned(instance_dir() / "server/pinned");
  if (!pinned.held()) GTEST_SKIP() << "the immutable flag cannot be set here";
  auto restored = service().restore_backup(std::string(kId), std::string(kBackup));
  // The finished restore's folder is renamed before its removal, so start-up
  // tells it from an unfinished restore's.
  const fs::path finished = rollback_dir().parent_path() / (std::string(kFinishedRollbackPrefix) + std::string(kBackup));
  // The flagged directory now lies under the finished name; while the flag stays, its file could
  // not be deleted with the rest of the test's folder.
  tests::ImmutableFile unpin(finished / "server/pinned");  // clears the flag where the folder went
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(tests::read_file(instance_dir() / "server/world/level.dat"), "restored world");
  EXPECT_TRUE(fs::exists(finished / "server/pinned/file.txt"));
  // With the plain name gone, the next start-up will not undo this restore, even though the old
  // files are still there.
  EXPECT_FALSE(fs::exists(rollback_dir()));
  // The reload has been made and its result stands; the failed deletion shows only in the log.
  EXPECT_EQ(server.calls, (std::vector<std::string>{"hold alpha restore", "reload", "release"}));
  EXPECT_TRUE(tests::contains(logs.lines(), "Could not delete the rollback folder " + finished.string()));
}

// A record the registry cannot take would lose the instance at the next
// start-up: the restore is rolled back rather than reported as done.
TEST_F(BackupRestoreTest, AFailedReloadRollsTheRestoreBack) {
  put_archive(restored_archive());
  const Tree before = snapshot(instance_dir());
  server.running = true;
  // The unpacking succeeds in this test, so the rollback has to discard a folder that is complete
  // and not just a partial one.
  server.reload_error = InstanceError::io("Could not write instance.json: No space left on device");
  auto failed = service().restore_backup(std::string(kId), std::string(kBackup));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), BackupError::io(fmt::format(
                                kRestoreRolledBack, "Could not write instance.json: No space left on device")));
  EXPECT_EQ(snapshot(instance_dir()), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(rollback_dir())));
  // One reload only: the rollback puts the folder back without asking for the record to be read
  // again.
  EXPECT_EQ(server.calls, (std::vector<std::string>{"hold alpha restore", "stop", "reload", "release"}));
}

// An archive an administrator copied in, with no record beside it, is
// still there after a panel restart and restores.
TEST_F(BackupRestoreTest, AnArchiveCopiedInWithoutARecordSurvivesAStartUpAndRestores) {
  constexpr std::string_view kCopied = "backup-1700000000003-0";
  put_archive(restored_archive(), kCopied);
  // These two passes play the part of the start-up. Both have to leave an archive without a .json
  // record alone, or the restore after them would find nothing.
  core::fs::remove_temporaries_beneath(data());
  recover_interrupted_backups(data());
  auto restored = service().restore_backup(std::string(kId), std::string(kCopied));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(tests::read_file(instance_dir() / "server/world/level.dat"), "restored world");
}

// With the real holder and the fake game server: a running instance is
// stopped and left stopped with the archive's record (its ports repaired
// against the other instance's) and the archive's player history, in the
// console it had before.
class RestoreWithServerTest : public tests::LifecycleFixture {
 protected:
  // Built anew for each call; what lasts between calls is held by registry_ and lifecycle_.
  BackupService service() {
    return BackupService(data_dir(), registry_, [] { return kNow; },
                         BackupRunOptions{.holder = std::make_shared<LifecycleInstanceHolder>(lifecycle_)});
  }
};

TEST_F(RestoreWithServerTest, ARunningInstanceEndsStoppedWithTheArchivesRecordPortsAndPlayers) {
  const auto b2 = *registry_->get_instance("b2");
  tests::TempDir staged;
  const std::string restored_players = R"([{"name": "Notch", "firstJoined": 7, "lastJoined": 9, "joinCount": 3}])";
  // The archived record carries b2's ports on purpose, so a1 can take it over only if its ports
  // are changed.
  staged.write("instance.json",
               fmt::format(R"({{"id": "a1", "name": "Restored", "internalMcPort": {}, "externalMcPort": {},
                               "javaArgs": "-Xmx1G", "lastShutdownReason": "idle"}})",
                           b2.internal_mc_port, b2.external_mc_port));
  staged.write("players.json", restored_players);
  staged.write("server/world/level.dat", "restored world");
  core::backup::ProgressLog progress;
  const fs::path archive = data_dir() / "backups/a1" / (std::string(kBackup) + ".tar.lz4");
  fs::create_directories(archive.parent_path());
  // Packs the contents of the staged folder, which is laid out like an instance folder, so the
  // restore unpacks server/ and the two JSON files directly into a1's.
  ASSERT_TRUE(core::backup::archive_instance_dir(staged.path(), archive, progress));

  start_ready("a1");
  const auto console = registry_->find_console("a1");
  ASSERT_TRUE(console);
  // Puts a player into the running console's history and into players.json who is absent from the
  // archive, so that a history left over from before the restore would show later.
  console->players().player_joined("Steve");
  ASSERT_TRUE(tests::contains(tests::read_file(instance_dir("a1") / "players.json"), "Steve"));

  // An archive that is not there stops nothing.
  auto missing = service().restore_backup("a1", "backup-1-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), BackupError::not_found("Backup archive not found: backup-1-1"));
  EXPECT_TRUE(registry_->is_instance_running("a1"));

  auto restored = service().restore_backup("a1", std::string(kBackup));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(registry_->phase("a1"), instance::InstancePhase::stopped);
  // No operation is left on the instance, so the hold has been released by the time the restore
  // returns.
  EXPECT_FALSE(registry_->operation("a1"));

  const auto record = *registry_->get_instance("a1");
  EXPECT_EQ(record.name, "Restored");
  EXPECT_EQ(record.last_shutdown_reason, std::optional<std::string>("idle"));
  // Which ports replace the archived ones is left open. What counts is that neither is b2's and
  // that b2's own record is unchanged.
  EXPECT_NE(record.internal_mc_port, b2.internal_mc_port);
  EXPECT_NE(record.external_mc_port, b2.external_mc_port);
  EXPECT_EQ(*registry_->get_instance("b2"), b2);
  // The repaired record has to be on disk as well as in memory, or the next start would read the
  // archive's clashing ports again.
  auto on_disk = core::model::read_instance_config(tests::read_file(instance_dir("a1") / "instance.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, record);
  EXPECT_EQ(tests::read_file(instance_dir("a1") / "server/world/level.dat"), "restored world");

  // The console is the same object as before, so whoever already holds it sees the new history.
  // The entry {"Notch", 7, 9, 3} is the staged one: first joined, last joined and join count.
  EXPECT_EQ(registry_->find_console("a1"), console);
  EXPECT_EQ(console->players().history(), process::read_player_history(instance_dir("a1") / "players.json"));
  EXPECT_EQ(console->players().history(), (std::vector<process::PlayerHistoryEntry>{{"Notch", 7, 9, 3}}));
  EXPECT_FALSE(fs::exists(data_dir() / "backups/a1" / kRollbackFolderName / kBackup));
}

// The instance comes back under its own id after a panel restart, whether
// the archive's record names another instance or there is none: the record
// is written back under this id, the current one kept when the archive has
// none, and ports repaired as for any restore.
TEST_F(RestoreWithServerTest, TheInstanceKeepsItsIdThroughAPanelRestart) {
  const auto b2 = *registry_->get_instance("b2");
  struct Case {
    std::string name;
    std::optional<std::string> record;
    std::string restored_name;
  } cases[] = {
      {"no record", std::nullopt, "One"},
      {"another instance's record",
       fmt::format(R"({{"id": "f0f0f0f0", "name": "Foreign", "internalMcPort": {}, "externalMcPort": {}}})",
                   b2.internal_mc_port, b2.external_mc_port),
       "Foreign"},
  };
  // The rounds build on each other. The case without a record comes first, while a1 still has its
  // name One; after the second round it is called Foreign.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir staged;
    if (c.record) staged.write("instance.json", *c.record);
    staged.write("server/world/level.dat", "restored world");
    core::backup::ProgressLog progress;
    const fs::path archive = data_dir() / "backups/a1" / (std::string(kBackup) + ".tar.lz4");
    fs::create_directories(archive.parent_path());
    ASSERT_TRUE(core::backup::archive_instance_dir(staged.path(), archive, progress));

    auto restored = service().restore_backup("a1", std::string(kBackup));
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(registry_->get_instance("a1")->name, c.restored_name);
    // The foreign id must not turn up as an instance of its own: the record's name is taken over,
    // its id is not.
    EXPECT_FALSE(registry_->get_instance("f0f0f0f0"));

    // A second registry over the same folder stands for the restarted panel and knows only what is
    // on disk. Its record of a1 equalling the first registry's shows that the restore left nothing
    // in memory alone.
    const auto restarted = registry_fixture_.open();
    ASSERT_TRUE(restarted);
    const auto record = restarted->get_instance("a1");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(*record, *registry_->get_instance("a1"));
    EXPECT_EQ(record->name, c.restored_name);
    EXPECT_NE(record->internal_mc_port, b2.internal_mc_port);
    EXPECT_NE(record->external_mc_port, b2.external_mc_port);
    EXPECT_EQ(*restarted->get_instance("b2"), b2);
    // Just a1 and b2: the restores have added no instance and lost none.
    EXPECT_EQ(restarted->list_instances().size(), 2u);
    EXPECT_EQ(tests::read_file(instance_dir("a1") / "server/world/level.dat"), "restored world");
  }
}

}  // namespace
}  // namespace dravik::server::services
