// Taking backups: a stand-in server for every failure path, and the real
// lifecycle with the fake game server for a whole run.
#include <algorithm>
#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "core/fs/temp_sweep.hpp"
#include "server/services/backups/backup_recovery.hpp"
#include "server/services/backups/backup_service.hpp"
#include "server/services/backups/lifecycle_instance_holder.hpp"
#include "tests/core/export/shell.hpp"
#include "tests/fixtures/killed_at_write.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/services/backups/lifecycle_fixture.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::model::InstanceError;
using instance::OperationKind;

// The clock stands still at this value unless a test moves it, so ids can be written down
// beforehand, such as backup-1700000000000-0. It is also far above the timestamps 1000 and 2000
// given to earlier backups, which makes a new run the newest.
constexpr std::int64_t kStartMillis = 1'700'000'000'000;
// The whole console command, "say" included, because it is compared both with the recorded calls
// and with the raw input lines of the fake game server.
constexpr std::string_view kAnnouncement = "say [Server is backing up, please check back in about 1 minute]";

// What the stand-in server does and what was asked of it.
struct ServerScript {
  // Both input and result: a test sets it before the run, stop and start change it, and some tests
  // read it afterwards.
  bool running = false;
  // When set, stop returns it before touching `running` or calling `on_stop`, so the server still
  // counts as running.
  std::optional<InstanceError> stop_error;
  bool outlives_stop = false;               // stop reports success, the server still runs
  // When set, start is still recorded in `calls`, but `running` keeps its value.
  std::optional<InstanceError> start_error;
  std::function<void()> on_stop;            // runs once the server has stopped
  // Each entry is added before the outcome is decided, so failed attempts are recorded too, and
  // the order of the entries is the order of the requests.
  std::vector<std::string> calls;           // "say ...", "stop", "start"
};

// Keeps a reference to the test's script rather than a copy, so what the run did can be read after
// this object is gone. The script must therefore outlive every held instance.
class ScriptedServer final : public HeldInstance {
 public:
  ScriptedServer(ServerScript& script, instance::OperationMark mark) : script_(script), mark_(std::move(mark)) {}

  bool is_running() const override { return script_.running; }
  bool send_command(std::string_view command) override {
    script_.calls.emplace_back(command);
    return script_.running;
  }
  std::expected<void, InstanceError> stop() override {
    script_.calls.emplace_back("stop");
    if (script_.stop_error) return std::unexpected(*script_.stop_error);
    // The flag is assigned directly: false gives a server that really stopped, true gives a stop
    // that reports success while is_running still answers true.
    script_.running = script_.outlives_stop;
    // Called after `running` is updated, so the hook acts between the stop and whatever the run
    // does next, such as reading the clock or archiving the folder.
    if (script_.on_stop) script_.on_stop();
    return {};
  }
  std::expected<void, InstanceError> start() override {
    script_.calls.emplace_back("start");
    if (script_.start_error) return std::unexpected(*script_.start_error);
    script_.running = true;
    return {};
  }
  std::expected<void, InstanceError> reload_after_restore() override { return {}; }

 private:
  ServerScript& script_;
  // Never read; owning it ties the registry's mark to this object's lifetime, so the instance
  // stays busy until the run lets go of its hold.
  instance::OperationMark mark_;
};

// Holds through the registry's real operation mark, so busy and unknown
// instances answer as they would in the panel.
class ScriptedHolder final : public InstanceHolder {
 public:
  ScriptedHolder(std::shared_ptr<instance::InstanceManager> registry, ServerScript& script)
      : registry_(std::move(registry)), script_(script) {}
  std::expected<std::unique_ptr<HeldInstance>, InstanceError> hold(const std::string& id,
                                                                  OperationKind kind) override {
    // The mark is taken before any server object exists. A refusal, for an unknown id or an
    // instance already busy, is passed on unchanged and leaves the script untouched.
    auto mark = registry_->mark_operation(id, kind);
    if (!mark) return std::unexpected(mark.error());
    return std::make_unique<ScriptedServer>(script_, std::move(*mark));
  }

 private:
  std::shared_ptr<instance::InstanceManager> registry_;
  ServerScript& script_;
};

// The archive's member names, as `lz4 -dc | tar -t` lists them.
std::vector<std::string> listed_members(const fs::path& archive, const tests::TempDir& scratch) {
  // The listing goes through a file in the scratch folder, and a second call with the same folder
  // overwrites it. The lz4 and tar programs must be installed.
  const fs::path listing = scratch / "listing.txt";
  EXPECT_EQ(tests::run_shell(fmt::format("lz4 -q -dc {} | tar -t > {}", tests::quoted(archive), tests::quoted(listing))),
            0);
  std::vector<std::string> names;
  std::string text = tests::read_file(listing);
  // For "a\nb\n" the loop takes "a" and moves to 2, takes "b" and moves to 4, which is the size,
  // so the last newline adds no empty name. Without a final newline, find gives npos, substr stops
  // at the end of the text and the loop finishes.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    names.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  // Sorted so that comparisons do not depend on the order in which the archive stores its members.
  std::ranges::sort(names);
  return names;
}

// Lists one level, files and folders alike. With the error code a missing folder yields an empty
// list instead of an exception, so an empty result means either "no folder" or "nothing in it".
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Gives each test one instance, a1, with two files, a clock under the test's control and a service
// whose server is the script. `service_` is declared last and so destroyed first, before the clock
// and script that its callback and holder refer to.
class BackupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name One turns up in log lines and busy messages, and the retention of 2 decides how
    // many backups survive a run.
    registry_fixture_.write_record("a1", R"({"id": "a1", "name": "One", "internalMcPort": 25600,
                                             "externalMcPort": 25580, "backupRetention": 2})");
    // Five bytes of world data, the second file beside instance.json; the expected "Archived 2
    // files" and the byte limit test count on exactly these two.
    registry_fixture_.dir().write("instances/a1/server/world/level.dat", "level");
    registry_ = registry_fixture_.open();
    ASSERT_TRUE(registry_);
    // The clock is read through a callback on each request, so a test can move time in the middle
    // of a run. The wait of 5 ms keeps runs with an announcement short.
    service_ = std::make_unique<BackupService>(
        data_dir(), registry_, [this] { return clock_.load(); },
        BackupRunOptions{.holder = std::make_shared<ScriptedHolder>(registry_, script_),
                         .announce_wait = std::chrono::milliseconds(5),
                         .compression_workers = 1});
  }

  const fs::path& data_dir() const { return registry_fixture_.dir().path(); }
  fs::path folder() const { return data_dir() / "backups" / "a1"; }

  // A completed backup as an earlier run left it.
  void add_backup(const std::string& id, std::int64_t timestamp) const {
    // The size of 3 matches the three characters "lz4" written as the archive below. The content
    // is no real archive, which is enough for tests that list, prune or recover backups without
    // unpacking them.
    BackupEntry entry{.id = id,
                      .instance_id = "a1",
                      .filename = backup_archive_name(id),
                      .timestamp = timestamp,
                      .size_bytes = 3,
                      .trigger_type = std::string(kScheduledTrigger),
                      .status = std::string(kBackupStatusCompleted),
                      .logs = {}};
    // Record and archive are written as a pair under the names the service itself derives from the
    // id, so listing and pruning treat them like the result of a real run.
    registry_fixture_.dir().write(("backups/a1/" + backup_record_name(id)), serialize_backup_entry(entry));
    registry_fixture_.dir().write(("backups/a1/" + entry.filename), "lz4");
  }

  tests::LogCapture logs_;
  tests::RegistryFixture registry_fixture_;
  std::shared_ptr<instance::InstanceManager> registry_;
  std::atomic<std::int64_t> clock_{kStartMillis};
  ServerScript script_;
  std::unique_ptr<BackupService> service_;
};

TEST_F(BackupRunTest, AStoppedInstanceIsArchivedAsItIs) {
  auto entry = service_->run_backup("a1", kManualTrigger);
  ASSERT_TRUE(entry) << entry.error().message;

  const std::string id = fmt::format("backup-{}-0", kStartMillis);
  EXPECT_EQ(entry->id, id);
  EXPECT_EQ(entry->instance_id, "a1");
  EXPECT_EQ(entry->filename, id + ".tar.lz4");
  EXPECT_EQ(entry->trigger_type, "manual");
  EXPECT_EQ(entry->status, "completed");
  EXPECT_EQ(entry->size_bytes, fs::file_size(folder() / entry->filename));
  // An assertion rather than an expectation, because the lines below index into the log and must
  // not run on a shorter one.
  ASSERT_EQ(entry->logs.size(), 5u) << fmt::format("{}", fmt::join(entry->logs, "\n"));
  EXPECT_EQ(entry->logs[0], "Starting backup for instance: One (a1)");
  EXPECT_EQ(entry->logs[1], "Trigger type: manual");
  EXPECT_EQ(entry->logs[2], "Server is offline. Proceeding directly with archive.");
  EXPECT_TRUE(entry->logs[3].starts_with("Archived 2 files (")) << entry->logs[3];
  EXPECT_EQ(entry->logs[4], "Backup file written successfully: " + id + ".tar.lz4");
  EXPECT_TRUE(script_.calls.empty()) << "a stopped server is neither warned, stopped nor started";

  // The record on disk is the returned entry, and the listing shows it.
  EXPECT_EQ(tests::read_file(folder() / (id + ".json")), serialize_backup_entry(*entry));
  EXPECT_EQ(service_->list_backups("a1"), std::vector<BackupEntry>{*entry});
  // Member names are relative to the instance folder, and folders get no entry of their own, so
  // two files give exactly two names.
  EXPECT_EQ(listed_members(folder() / entry->filename, registry_fixture_.dir()),
            (std::vector<std::string>{"instance.json", "server/world/level.dat"}));
  EXPECT_EQ(registry_->operation("a1"), std::nullopt) << "the hold ends with the run";
}

TEST_F(BackupRunTest, ARunningServerIsWarnedStoppedArchivedAndStartedAgain) {
  script_.running = true;
  // The archive's time is read once the server has stopped.
  script_.on_stop = [this] { clock_ += 10'000; };
  auto entry = service_->run_backup("a1", kScheduledTrigger);
  ASSERT_TRUE(entry) << entry.error().message;

  EXPECT_EQ(script_.calls, (std::vector<std::string>{std::string(kAnnouncement), "stop", "start"}));
  EXPECT_TRUE(script_.running);
  // The expected time is 1700000010000, the start plus the ten seconds added by the stop hook. A
  // time taken when the run began would still be 1700000000000.
  EXPECT_EQ(entry->timestamp, kStartMillis + 10'000);
  // Three lines more than for a stopped server: the announcement and the stop replace the one
  // offline line, and the restart adds two.
  ASSERT_EQ(entry->logs.size(), 8u) << fmt::format("{}", fmt::join(entry->logs, "\n"));
  EXPECT_EQ(entry->logs[1], "Trigger type: scheduled");
  EXPECT_EQ(entry->logs[2], "Server is running. Announcing backup and waiting 10s...");
  EXPECT_EQ(entry->logs[3], "Stopping server for cold backup...");
  EXPECT_TRUE(entry->logs[4].starts_with("Archived 2 files (")) << entry->logs[4];
  EXPECT_EQ(entry->logs[5], "Backup file written successfully: " + entry->filename);
  EXPECT_EQ(entry->logs[6], "Restarting server...");
  EXPECT_EQ(entry->logs[7], "Server restarted successfully.");
}

// Every failed run leaves neither archive nor record, and starts again a
// server it stopped.
TEST_F(BackupRunTest, AFailedRunLeavesNothingAndRestartsTheServer) {
  struct Case {
    std::string name;
    std::function<void(ServerScript&, const fs::path& instance_dir)> arrange;
    std::string error;  // after "Backup failed: "
    std::vector<std::string> calls;
  };
  const fs::path instance_dir = registry_fixture_.instances() / "a1";
  // The first two cases expect a start even though the server never went down: after a stop that
  // failed or had no effect, the run still asks for a start, so the server is not left down.
  const std::vector<Case> cases{
      {"the stop fails",
       [](ServerScript& script, const fs::path&) {
         script.running = true;
         script.stop_error = InstanceError::io("Process 4242 is still alive after the kill");
       },
       "ERROR: The server did not stop: Process 4242 is still alive after the kill; no archive was taken",
       {std::string(kAnnouncement), "stop", "start"}},
      {"the server outlives the stop",
       [](ServerScript& script, const fs::path&) {
         script.running = true;
         script.outlives_stop = true;
       },
       "ERROR: The server is still running after the stop; no archive was taken",
       {std::string(kAnnouncement), "stop", "start"}},
      {"the archive fails on a running server",
       [](ServerScript& script, const fs::path& dir) {
         script.running = true;
         // The instance folder turns into a file: its listing fails mid-archive.
         script.on_stop = [dir] {
           fs::remove_all(dir);
           std::ofstream(dir) << "no folder";
         };
       },
       fmt::format("ERROR during compression: Cannot list folder {}: Not a directory", instance_dir.string()),
       {std::string(kAnnouncement), "stop", "start"}},
      {"the archive fails on a stopped server",
       [](ServerScript&, const fs::path& dir) {
         // The folder is replaced before the run begins, yet the expected error comes from the
         // archive: the registry opened in SetUp still knows a1, so the hold succeeds first.
         fs::remove_all(dir);
         std::ofstream(dir) << "no folder";
       },
       fmt::format("ERROR during compression: Cannot list folder {}: Not a directory", instance_dir.string()),
       {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // A capture for each case, so that a failure logged by an earlier case cannot satisfy the
    // check below.
    tests::LogCapture logs;
    // Assigned in place because the holder keeps a reference to this very object; the assignment
    // also clears the calls and errors of the previous case.
    script_ = ServerScript{};
    // Clears the plain file an archive case leaves at this path; otherwise the world file below
    // could not be written beneath it.
    fs::remove_all(instance_dir);
    registry_fixture_.dir().write("instances/a1/server/world/level.dat", "level");
    item.arrange(script_, instance_dir);

    auto entry = service_->run_backup("a1", kManualTrigger);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, BackupError::Kind::Io);
    EXPECT_EQ(entry.error().message, "Backup failed: " + item.error);
    EXPECT_EQ(script_.calls, item.calls);
    EXPECT_TRUE(folder_names(folder()).empty()) << fmt::format("{}", fmt::join(folder_names(folder()), ", "));
    EXPECT_TRUE(tests::contains(logs.lines(), "ERROR dravik_server::services::backups: Backup failed for instance a1: "))
        << logs.lines();
    EXPECT_EQ(registry_->operation("a1"), std::nullopt);
  }
  // The last case leaves a plain file here, not a folder, so a simple remove is enough.
  fs::remove(instance_dir);
}

// A folder no restore would take, by the restore's own settings lowered:
// the run is refused as too large with the totals, keeps no archive and
// restarts the server.
TEST_F(BackupRunTest, AFolderPastWhatARestoreAcceptsFailsTheRun) {
  const fs::path instance_dir = registry_fixture_.instances() / "a1";
  // The exact total of the two files: the size of instance.json plus 5. One byte less is the
  // highest limit that must still refuse the run.
  const std::uint64_t bytes = fs::file_size(instance_dir / "instance.json") + std::string_view("level").size();
  struct Case {
    const char* variable;
    std::uint64_t limit;
    bool running;
    std::string error;  // after "Backup failed: "
    std::vector<std::string> calls;
  } cases[] = {
      {"ZIP_MAX_FILE_ENTRIES", 1, true, "the instance holds 2 files; a restore accepts 1",
       {std::string(kAnnouncement), "stop", "start"}},
      {"ZIP_MAX_UNCOMPRESSED_BYTES", bytes - 1, false,
       fmt::format("the instance holds {} bytes; a restore accepts {}", bytes, bytes - 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    tests::LogCapture logs;
    // The service was built in SetUp, before this change, so the test also requires the limit to
    // be read during the run and not at construction. The old value returns at the end of each
    // pass.
    tests::ScopedEnv lowered(c.variable, std::to_string(c.limit));
    script_ = ServerScript{};
    script_.running = c.running;
    auto entry = service_->run_backup("a1", kManualTrigger);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), BackupError::too_large("Backup failed: " + c.error));
    EXPECT_EQ(script_.calls, c.calls);
    // Holds for both cases by different routes: the running server was stopped and started again,
    // the stopped one was never touched.
    EXPECT_EQ(script_.running, c.running);
    EXPECT_TRUE(folder_names(folder()).empty()) << fmt::format("{}", fmt::join(folder_names(folder()), ", "));
    EXPECT_TRUE(tests::contains(logs.lines(), "Backup failed for instance a1: " + c.error)) << logs.lines();
  }
}

// A run killed while it writes the archive leaves nothing once the next
// start-up has swept the temporaries and recovered the backups folder.
TEST_F(BackupRunTest, ARunKilledMidArchiveLeavesNothingAfterTheNextStartUp) {
  // A finished backup from before, to show that the clean-up takes away the killed run's leftovers
  // and nothing else.
  add_backup("backup-1000-7", 1000);
  const auto signal = tests::run_killed_at_first_write([&] { (void)service_->run_backup("a1", kManualTrigger); });
  // SIGXFSZ is the signal for writing past the file size limit, so this confirms that the run died
  // in a write and did not finish or fail in another way.
  EXPECT_EQ(signal, SIGXFSZ);
  // Three names: the earlier record, the earlier archive and one temporary. Without this check the
  // test could pass with nothing to clean up.
  ASSERT_EQ(folder_names(folder()).size(), 3u) << "the earlier backup and the killed run's temporary";

  core::fs::remove_temporaries_beneath(data_dir());
  recover_interrupted_backups(data_dir());
  EXPECT_EQ(folder_names(folder()), (std::vector<std::string>{"backup-1000-7.json", "backup-1000-7.tar.lz4"}));
}

TEST_F(BackupRunTest, AFailedRestartIsReportedAndTheBackupStillCounts) {
  script_.running = true;
  script_.start_error = InstanceError::conflict("Java 21 is not installed");
  auto entry = service_->run_backup("a1", kManualTrigger);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->status, "completed");
  // The warning takes the place of "Server restarted successfully." as the last line; the run
  // still returns an entry because the archive was complete before the restart was tried.
  EXPECT_EQ(entry->logs.back(), "WARNING: Failed to auto-restart instance: Java 21 is not installed");
  EXPECT_TRUE(tests::contains(
      logs_.lines(),
      "ERROR dravik_server::services::backups: Failed to restart instance a1 after backup: Java 21 is not installed"))
      << logs_.lines();
  EXPECT_EQ(service_->list_backups("a1").size(), 1u);
}

TEST_F(BackupRunTest, RefusedRunsTouchNothing) {
  struct Case {
    std::string id;
    std::optional<OperationKind> held;  // a mark someone else holds on a1
    BackupError error;
  };
  // The id "../a1" would lead to a real folder if joined to a path, and the empty id to the parent
  // folder; both must be answered as unknown instances.
  const std::vector<Case> cases{
      {"zz", std::nullopt, BackupError::not_found("Instance not found: zz")},
      {"../a1", std::nullopt, BackupError::not_found("Instance not found: ../a1")},
      {"", std::nullopt, BackupError::not_found("Instance not found: ")},
      {"a1", OperationKind::restore, BackupError::conflict("Instance 'One' is busy: restore in progress")},
      {"a1", OperationKind::backup, BackupError::conflict("Instance 'One' is busy: backup in progress")},
      {"a1", OperationKind::clone, BackupError::conflict("Instance 'One' is busy: clone in progress")},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.id);
    std::optional<instance::OperationMark> mark;
    // The mark lives until the end of this pass, so the run meets a busy instance and the next
    // case starts with a1 free again.
    if (item.held) mark.emplace(*registry_->mark_operation("a1", *item.held));
    auto entry = service_->run_backup(item.id, kManualTrigger);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), item.error);
    // Looks at the parent folder, so even an empty backups/a1 would fail the check.
    EXPECT_TRUE(folder_names(data_dir() / "backups").empty()) << "no folder made";
  }

  // Built without options, this service has no holder and so no way to hold an instance; the run
  // must end in an Io error before it makes a folder.
  BackupService without_holder(data_dir(), registry_);
  auto entry = without_holder.run_backup("a1", kManualTrigger);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, BackupError::Kind::Io);
  EXPECT_TRUE(script_.calls.empty());
  EXPECT_TRUE(folder_names(data_dir() / "backups").empty());
}

// The clock does not move between the two runs, so the number at the end of the id must tell them
// apart. Four files are two archives and two records, and a retention of 2 lets both backups stay.
TEST_F(BackupRunTest, RunsInOneMillisecondGetTheirOwnIds) {
  auto first = service_->run_backup("a1", kManualTrigger);
  auto second = service_->run_backup("a1", kManualTrigger);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, fmt::format("backup-{}-0", kStartMillis));
  EXPECT_EQ(second->id, fmt::format("backup-{}-1", kStartMillis));
  EXPECT_EQ(folder_names(folder()).size(), 4u);
}

// With a retention of 2, the new run makes three backups with times 1700000000000, 2000 and 1000.
// The last is pruned with both of its files, and the rest are listed newest first.
TEST_F(BackupRunTest, KeepsTheNewestBackupsTheInstanceAsksFor) {
  add_backup("backup-1000-7", 1000);
  add_backup("backup-2000-8", 2000);
  auto entry = service_->run_backup("a1", kManualTrigger);
  ASSERT_TRUE(entry) << entry.error().message;

  std::vector<std::string> ids;
  for (const auto& listed : service_->list_backups("a1")) ids.push_back(listed.id);
  EXPECT_EQ(ids, (std::vector<std::string>{entry->id, "backup-2000-8"}));
  EXPECT_FALSE(fs::exists(folder() / "backup-1000-7.tar.lz4"));
  EXPECT_FALSE(fs::exists(folder() / "backup-1000-7.json"));
  EXPECT_TRUE(tests::contains(logs_.lines(), "Pruned old backup: backup-1000-7 (scheduled)"));
}

TEST_F(BackupRunTest, ARecordThatCannotBeWrittenLeavesNoArchive) {
  // A folder where the record belongs: the rename over it fails.
  fs::create_directories(folder() / fmt::format("backup-{}-0.json", kStartMillis) / "x");
  // The fixed clock makes the id known in advance, which is how the obstacle could be placed under
  // the right name before the run.
  auto entry = service_->run_backup("a1", kManualTrigger);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, BackupError::Kind::Io);
  EXPECT_TRUE(entry.error().message.starts_with("Could not write backup metadata ")) << entry.error().message;
  // What remains is the obstacle itself; the archive already written and any temporary must be
  // gone, since an archive without its record would not be a usable backup.
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{fmt::format("backup-{}-0.json", kStartMillis)});
}

TEST_F(BackupRunTest, ALinkInPlaceOfTheBackupsFolderIsRefused) {
  tests::TempDir outside;
  fs::create_directories(data_dir() / "backups");
  // The link sits where the run would create or open the instance's backup folder. Following it
  // would put the archive outside the data folder, which the empty listing below rules out.
  fs::create_directory_symlink(outside.path(), folder());
  auto entry = service_->run_backup("a1", kManualTrigger);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, BackupError::Kind::Io);
  EXPECT_TRUE(folder_names(outside.path()).empty());
}

// Holds through the real lifecycle and runs `hook` right after the
// announcement, while the run holds the instance.
class HookedHolder final : public InstanceHolder {
 public:
  HookedHolder(std::shared_ptr<InstanceHolder> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  std::expected<std::unique_ptr<HeldInstance>, InstanceError> hold(const std::string& id,
                                                                  OperationKind kind) override {
    // A refused hold is returned as it is, without a wrapper, so the hook cannot run for an
    // instance that was never held.
    auto held = inner_->hold(id, kind);
    if (!held) return held;
    return std::make_unique<Hooked>(std::move(*held), hook_);
  }

 private:
  // Passes every call on to the real held instance and owns it, so the hold ends when this wrapper
  // is destroyed.
  class Hooked final : public HeldInstance {
   public:
    Hooked(std::unique_ptr<HeldInstance> inner, std::function<void()> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    bool is_running() const override { return inner_->is_running(); }
    bool send_command(std::string_view command) override {
      const bool sent = inner_->send_command(command);
      // Runs after the command has been passed on, on the same thread and before the run goes on
      // to wait or stop, so the hook sees the instance while it is held.
      hook_();
      return sent;
    }
    std::expected<void, InstanceError> stop() override { return inner_->stop(); }
    std::expected<void, InstanceError> start() override { return inner_->start(); }
    std::expected<void, InstanceError> reload_after_restore() override { return inner_->reload_after_restore(); }

   private:
    std::unique_ptr<HeldInstance> inner_;
    std::function<void()> hook_;
  };

  std::shared_ptr<InstanceHolder> inner_;
  std::function<void()> hook_;
};

class BackupRunWithGameServerTest : public tests::LifecycleFixture {};

TEST_F(BackupRunWithGameServerTest, BacksUpARunningServerAndStartsItAgain) {
  // b2 is started second and so becomes the active instance. The check after the run then shows
  // that stopping and restarting a1 does not change which one is active.
  start_ready("a1");
  start_ready("b2");
  ASSERT_EQ(registry_->active_instance_id(), "b2");

  // Two layers keep three outcomes apart: empty means the hook never ran, a value means the start
  // got through, and an error is the expected refusal.
  std::optional<std::expected<void, InstanceError>> start_meanwhile;
  auto holder = std::make_shared<HookedHolder>(std::make_shared<LifecycleInstanceHolder>(lifecycle_),
                                               [&] { start_meanwhile = lifecycle_->start_instance("a1"); });
  // The empty clock argument leaves the time source to the service, so this test checks no exact
  // id or timestamp.
  BackupService service(data_dir(), registry_, {},
                        BackupRunOptions{.holder = holder, .announce_wait = std::chrono::milliseconds(5)});
  auto entry = service.run_backup("a1", kManualTrigger);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->status, "completed");
  EXPECT_EQ(entry->logs.back(), "Server restarted successfully.") << fmt::format("{}", fmt::join(entry->logs, "\n"));

  ASSERT_TRUE(start_meanwhile);
  ASSERT_FALSE(*start_meanwhile);
  EXPECT_EQ(start_meanwhile->error().kind, InstanceError::Kind::Conflict);
  EXPECT_EQ(start_meanwhile->error().message, "Instance 'One' is busy: backup in progress");

  // Warned, then stopped without a reason being recorded, then started again.
  const auto input = tests::recorded_stdin(server_dir("a1"));
  const auto said = std::ranges::find(input, std::string(kAnnouncement));
  ASSERT_NE(said, input.end());
  EXPECT_EQ(std::ranges::count(input, "stop"), 1);
  // A distance of 1 means the stop is the very next input line after the warning. The search for
  // "stop" finds the first one, and the count above shows there is no other.
  EXPECT_EQ(std::ranges::find(input, "stop") - said, 1) << "the warning comes before the stop";
  // Looks for the key followed by an opening quote, so a missing or null reason passes and any
  // text as reason fails.
  EXPECT_FALSE(tests::contains(record_text("a1"), "lastShutdownReason\": \""));
  ASSERT_TRUE(registry_->last_stop("a1"));
  EXPECT_TRUE(registry_->is_instance_running("a1"));
  // Running is expected as soon as the run returns, but readiness is polled, because the restarted
  // server needs a moment to come up.
  EXPECT_TRUE(tests::eventually([&] { return registry_->is_instance_ready("a1"); }));
  EXPECT_EQ(registry_->active_instance_id(), "b2");
  EXPECT_EQ(registry_->operation("a1"), std::nullopt);

  const auto members = listed_members(data_dir() / "backups" / "a1" / entry->filename, registry_fixture_.dir());
  // Names are checked one by one instead of as a whole list, because the game server puts files of
  // its own in the folder. A count of 1 also catches a file archived twice.
  for (const char* name : {"instance.json", "server/server.properties", "server/fake-server-stdin.txt"}) {
    EXPECT_EQ(std::ranges::count(members, name), 1) << name;
  }
}

// The game server stopped for a backup that no restore would take (the
// restore's file limit lowered to 1) runs again, and no archive is kept.
TEST_F(BackupRunWithGameServerTest, AFolderPastWhatARestoreAcceptsLeavesTheServerRunning) {
  start_ready("a1");
  // Lowered after the server is up, and in force for the whole run; the folder then holds more
  // than one file, so the limit of 1 is certain to be passed.
  tests::ScopedEnv lowered("ZIP_MAX_FILE_ENTRIES", "1");
  BackupService service(data_dir(), registry_, {},
                        BackupRunOptions{.holder = std::make_shared<LifecycleInstanceHolder>(lifecycle_),
                                         .announce_wait = std::chrono::milliseconds(5)});
  auto entry = service.run_backup("a1", kManualTrigger);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, BackupError::Kind::TooLarge);
  // The beginning and the end are checked apart because the number of files between them depends
  // on what the game server has written.
  EXPECT_TRUE(entry.error().message.starts_with("Backup failed: the instance holds "))
      << entry.error().message;
  EXPECT_TRUE(entry.error().message.ends_with(" files; a restore accepts 1")) << entry.error().message;
  EXPECT_TRUE(folder_names(data_dir() / "backups" / "a1").empty());
  // Exactly one stop shows that the server really went down for this run, so the checks below see
  // a restarted server and not one that was left alone.
  EXPECT_EQ(std::ranges::count(tests::recorded_stdin(server_dir("a1")), "stop"), 1);
  EXPECT_TRUE(registry_->is_instance_running("a1"));
  EXPECT_TRUE(tests::eventually([&] { return registry_->is_instance_ready("a1"); }));
  EXPECT_EQ(registry_->operation("a1"), std::nullopt);
}

}  // namespace
}  // namespace dravik::server::services
