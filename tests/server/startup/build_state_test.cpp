/*
 * Checks what building the application state does to a data folder and how the resulting services
 * are wired together. The fixture builds a state from a fake environment that points into a
 * temporary folder, and building again on that folder plays the part of a restart. Several tests
 * stop one state, plant the files a killed process would leave, build the next state and look at
 * what was removed, restored or kept. Others compare pointers to prove that services share one
 * object rather than hold equal ones. A state's worker pools are shut down before another state is
 * built on the same folder.
 */
#include "server/startup/build_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/backup/instance_archiver.hpp"
#include "server/instance/instance_creation.hpp"
#include "server/services/preview/engine_properties.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "tests/fixtures/private_mounts.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::startup {
namespace {

namespace fs = std::filesystem;

class BuildStateTest : public ::testing::Test {
 protected:
  // A data folder passed in env wins, since emplace does not replace an existing key. Calling this
  // twice in one test reuses the same folder, so the second state sees what the first wrote.
  BuiltState build(std::map<std::string, std::string> env = {}) {
    env.emplace("TOVRIN_DATA_DIR", data_dir().string());
    auto built = build_app_state([env](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    });
    // The gtest ASSERT macros need a function that returns void, so a failed build is reported by
    // an exception, which fails the test with the start-up error as its text.
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }

  // Call this before the state goes out of scope or another is built, so that no worker of the old
  // state is still using the folder.
  static void stop(BuiltState& built) {
    built.state.workers->shutdown();
    built.state.credential_workers->shutdown();
    built.state.engine_workers->shutdown();
  }

  fs::path data_dir() const { return folder_ / "data"; }

  tests::TempDir folder_;
};

TEST_F(BuildStateTest, StartUpRemovesWhatDownloadsLeftInTheIncomingFolders) {
  std::string id;
  fs::path instance_folder;
  {
    BuiltState first = build();
    auto created = instance::create_instance(*first.state.instances, {"Survival", "1.21.1", "vanilla", "", std::nullopt, false});
    ASSERT_TRUE(created);
    id = created->id;
    // The id and path are copied out because the first state is gone by the time the leftovers are
    // planted.
    instance_folder = first.state.instances->instances_dir() / id;
    stop(first);
  }
  // The leftovers are written after the first state has stopped, so their absence later can be
  // credited to the second start. One lies in the shared incoming folder, the other in the
  // instance's own.
  folder_.write("data/.incoming/.tmp.legacy", "half a jar");
  const fs::path instance_leftover = instance_folder / ".incoming" / ".tmp.instance";
  // The fixture's write takes a path relative to the temporary folder, hence the conversion from
  // the absolute path.
  folder_.write(fs::relative(instance_leftover, folder_.path()).string(), "half a pack");
  // A finished file outside the incoming folders shows that the clean-up is confined to them.
  folder_.write("data/mods/kept.jar", "a finished jar");

  BuiltState second = build();
  EXPECT_FALSE(fs::exists(data_dir() / ".incoming" / ".tmp.legacy"));
  EXPECT_FALSE(fs::exists(instance_leftover));
  EXPECT_TRUE(fs::exists(data_dir() / "mods" / "kept.jar"));
  stop(second);
}

// A panel that died while an engine ran in an instance's own folder left
// the engine's settings there; the next start puts the instance's back.
TEST_F(BuildStateTest, StartUpRestoresSettingsAnEngineRunLeftAndSetsUpTheEngines) {
  fs::path properties;
  {
    BuiltState first = build();
    auto created = instance::create_instance(*first.state.instances, {"Survival", "1.21.1", "vanilla", "", std::nullopt, false});
    ASSERT_TRUE(created);
    const fs::path instance_folder = first.state.instances->instances_dir() / created->id;
    properties = instance_folder / "server" / "server.properties";
    folder_.write(fs::relative(properties, folder_.path()).string(), "motd=Mine\nserver-port=25570\n");
    // This puts the instance's own settings aside as before an engine run. The write that follows
    // plays the engine's settings, and nothing restores them before the stop, as if the process
    // had died midway.
    ASSERT_TRUE(services::preview::stash_live_properties(*first.state.preview->properties_locks, instance_folder,
                                                         instance_folder / "server", ""));
    folder_.write(fs::relative(properties, folder_.path()).string(), "server-port=40000\nonline-mode=false\n");
    stop(first);
  }
  BuiltState second = build();
  EXPECT_EQ(tests::read_file(properties), "motd=Mine\nserver-port=25570\n");
  ASSERT_TRUE(second.state.engines);
  ASSERT_TRUE(second.state.preview);
  // These compare identity: the preview context must use the same engines, registry and installer
  // as the rest of the state, or a claim or change made through one would be unseen by the other.
  EXPECT_EQ(second.state.preview->engines, second.state.engines);
  EXPECT_EQ(second.state.preview->instances, second.state.instances);
  EXPECT_EQ(second.state.preview->installer, second.state.lifecycle->services().installer);
  EXPECT_EQ(second.state.preview->installers_cache_dir, second.state.instances->installers_cache_dir());
  ASSERT_TRUE(second.state.engine_workers);
  // Two engines on the host at most.
  auto a = second.state.engines->claim("x");
  auto b = second.state.engines->claim("y");
  auto c = second.state.engines->claim("z");
  EXPECT_TRUE(a && b);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), services::preview::EngineRefusal::host_full);
  stop(second);
}

// The driver start-up settles on is the one the map's engines are told of:
// Docker only once its socket is there.
TEST_F(BuildStateTest, TheEnginesKnowTheExecutionDriverStartUpChose) {
  using config::ExecutionDriverKind;
  // An empty regular file is enough here: the choice depends on something existing at the path,
  // not on a daemon answering.
  const fs::path socket = folder_.write("docker.sock", "");
  struct Case {
    std::map<std::string, std::string> env;
    ExecutionDriverKind driver;
  };
  // Docker is chosen in the second case alone, where it is both asked for and present. The third
  // asks for it with an absent socket and falls back to native, the same result as the first,
  // which asks for nothing.
  const Case cases[] = {
      {{}, ExecutionDriverKind::native},
      {{{"DRAVIK_EXECUTION_DRIVER", "docker"}, {"DOCKER_HOST", "unix://" + socket.string()}}, ExecutionDriverKind::docker},
      {{{"DRAVIK_EXECUTION_DRIVER", "docker"}, {"DOCKER_HOST", "unix://" + (folder_ / "absent.sock").string()}},
       ExecutionDriverKind::native},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "default" : c.env.at("DOCKER_HOST"));
    BuiltState built = build(c.env);
    EXPECT_EQ(built.choices.driver, c.driver);
    ASSERT_TRUE(built.state.preview);
    EXPECT_EQ(built.state.preview->execution_driver, c.driver);
    // The cases share one data folder, so each state is stopped before the next iteration builds
    // its own.
    stop(built);
  }
}

TEST_F(BuildStateTest, ModAndPackContextsShareTheStartUpClients) {
  BuiltState built = build();
  const AppState& state = built.state;
  ASSERT_TRUE(state.modrinth);
  ASSERT_TRUE(state.curseforge);
  // The environment holds no key, yet the client exists; it reports the lack instead of being
  // null.
  EXPECT_FALSE(state.curseforge->has_key());
  EXPECT_EQ(state.legacy_mods.mods_dir, state.config->mods_dir());
  EXPECT_EQ(state.legacy_mods.store, state.bom);
  EXPECT_EQ(state.legacy_mods.modrinth, state.modrinth);
  EXPECT_EQ(state.legacy_mods.curseforge, state.curseforge);
  // Downloads for mods and packs go through the one outgoing client of the state, here and in the
  // per-instance context below.
  EXPECT_EQ(state.legacy_mods.downloads, state.outgoing_client);
  EXPECT_EQ(state.legacy_packs.shaderpacks_dir, data_dir() / "shaderpacks");
  EXPECT_EQ(state.legacy_packs.resourcepacks_dir, data_dir() / "resourcepacks");
  EXPECT_EQ(state.legacy_packs.store, state.bom);
  EXPECT_EQ(state.legacy_packs.downloads, state.outgoing_client);

  auto created = instance::create_instance(*state.instances, {"Survival", "1.21.1", "vanilla", "", std::nullopt, false});
  ASSERT_TRUE(created);
  // The per-instance context takes its folder from the instance but its clients from the state.
  const auto context = web::controllers::instances::client_sync_context(state, *created);
  const fs::path folder = state.instances->instances_dir() / created->id;
  EXPECT_EQ(context.mods.mods_dir, folder / "mods");
  EXPECT_EQ(context.mods.modrinth, state.modrinth);
  EXPECT_EQ(context.mods.curseforge, state.curseforge);
  EXPECT_EQ(context.mods.downloads, state.outgoing_client);
  EXPECT_EQ(context.packs.modrinth, state.modrinth);
  EXPECT_EQ(context.packs.curseforge, state.curseforge);
  EXPECT_EQ(context.packs.downloads, state.outgoing_client);
  // Mods and packs of one instance must share a store, or each would keep a separate view of the
  // same manifest.
  EXPECT_EQ(context.packs.store, context.mods.store);
  stop(built);
}

TEST_F(BuildStateTest, TheBackupServiceKeepsItsFolderInTheDataDirectoryOverTheRegistry) {
  BuiltState built = build();
  const AppState& state = built.state;
  ASSERT_TRUE(state.backups);
  EXPECT_EQ(state.backups->backups_root(), data_dir() / "backups");
  EXPECT_TRUE(fs::is_directory(data_dir() / "backups"));
  EXPECT_EQ(state.backups->instances(), state.instances);
  stop(built);
}

// Start-up removes only a killed backup run's temporary: an archive an
// administrator copied in without a record stays and restores, and the
// instance comes back under its own id at the next start even though the
// archive's record names another.
TEST_F(BuildStateTest, AnArchiveCopiedInSurvivesStartUpAndItsRestoreTheNextOne) {
  std::string id;
  {
    BuiltState first = build();
    auto created = instance::create_instance(*first.state.instances, {"Survival", "1.21.1", "vanilla", "", std::nullopt, false});
    ASSERT_TRUE(created);
    id = created->id;
    stop(first);
  }
  // The folder under backups is named by the instance id, which ties the archive to the instance
  // whatever the record inside says.
  const fs::path backups = data_dir() / "backups" / id;
  fs::create_directories(backups);
  tests::TempDir staged;
  // The id here differs from the real one on purpose, and the name differs from "Survival", so the
  // final checks can tell which parts came from the archive.
  staged.write("instance.json", R"({"id": "f0f0f0f0", "name": "Copied", "internalMcPort": 25700})");
  staged.write("server/world/level.dat", "copied world");
  core::backup::ProgressLog log;
  // The file name without its extension is the backup id that the restore below asks for.
  ASSERT_TRUE(core::backup::archive_instance_dir(staged.path(), backups / "backup-1700000000003-0.tar.lz4", log));
  // The temporary sits beside the archive, so start-up has to tell the two apart by name.
  const fs::path temporary = backups / ".tmp.0f8fad5b-d9cb-469f-a165-70867728950e";
  folder_.write(fs::relative(temporary, folder_.path()).string(), "half an archive");
  {
    BuiltState second = build();
    EXPECT_FALSE(fs::exists(temporary));
    auto restored = second.state.backups->restore_backup(id, "backup-1700000000003-0");
    ASSERT_TRUE(restored) << restored.error().message;
    stop(second);
  }
  // A third build reads the restored record from disk. Finding it under the old id with the name
  // "Copied" shows that the archive's content was taken but its id was not.
  BuiltState third = build();
  const auto record = third.state.instances->get_instance(id);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->name, "Copied");
  EXPECT_EQ(tests::read_file(data_dir() / "instances" / id / "server/world/level.dat"), "copied world");
  // Restoring does not use up the archive; it can be restored again.
  EXPECT_TRUE(fs::exists(backups / "backup-1700000000003-0.tar.lz4"));
  stop(third);
}

// Backups on a disk of their own (the backups folder, or one instance's,
// mounted there) still lose what a cut run left at the next start; what an
// operator mounts inside a server folder is still never walked.
TEST_F(BuildStateTest, ACutBackupsTemporaryGoesWhereverTheBackupsFolderIsMounted) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  const std::string temporary = ".tmp.0f8fad5b-d9cb-469f-a165-70867728950e";
  // In the first case the whole backups folder is the mount and abc is a plain folder on it; in
  // the second abc is itself the mount point.
  const std::vector<std::string> mounted_at{"backups", "backups/abc"};
  for (const auto& at : mounted_at) {
    SCOPED_TRACE(at);
    // Each case starts from an empty data folder. The mount objects of the previous iteration have
    // been destroyed by now, since they are local to the loop body.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir() / at);
    fs::create_directories(data_dir() / "instances/abc/server/world");
    auto backups_disk = tests::ScopedMount::tmpfs_over(data_dir() / at);
    ASSERT_TRUE(backups_disk) << backups_disk.error();
    auto operators = tests::ScopedMount::tmpfs_over(data_dir() / "instances/abc/server/world");
    ASSERT_TRUE(operators) << operators.error();
    // The files are written after mounting, because a tmpfs hides whatever its mount point held
    // before.
    folder_.write("data/backups/abc/" + temporary, "half an archive");
    folder_.write("data/backups/abc/backup-1700000000003-0.tar.lz4", "a whole archive");
    // This file has the same name as the backup temporary, so its survival depends on where it
    // lies and not on what it is called.
    folder_.write("data/instances/abc/server/world/" + temporary, "the operator's");
    BuiltState built = build();
    EXPECT_FALSE(fs::exists(data_dir() / "backups/abc" / temporary));
    EXPECT_TRUE(fs::exists(data_dir() / "backups/abc/backup-1700000000003-0.tar.lz4"));
    EXPECT_TRUE(fs::exists(data_dir() / "instances/abc/server/world" / temporary));
    stop(built);
  }
}

TEST_F(BuildStateTest, TheImportServiceStagesInTheDataDirectoryAndUploadsACrashLeftGo) {
  {
    BuiltState first = build();
    ASSERT_TRUE(first.state.imports);
    // The service reports a path with symbolic links resolved. The canonical call throws if the
    // folder does not exist, so it has to follow the build.
    EXPECT_EQ(first.state.imports->staging_root(), fs::canonical(data_dir()) / ".staging");
    EXPECT_TRUE(fs::is_directory(data_dir() / ".staging"));
    stop(first);
  }
  const std::string import_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Of the three entries only the upload file goes. The import folder stays because building the
  // state does not start the expiry task, and the notes file matches neither naming pattern.
  folder_.write("data/.staging/dravik_import_a1B2c3", "half an upload");
  folder_.write("data/.staging/" + import_id + "/unpacked/server.properties", "motd=kept\n");
  folder_.write("data/.staging/notes.txt", "not ours");
  BuiltState second = build();
  EXPECT_FALSE(fs::exists(data_dir() / ".staging/dravik_import_a1B2c3"));
  EXPECT_TRUE(fs::exists(data_dir() / ".staging" / import_id / "unpacked/server.properties"));
  EXPECT_TRUE(fs::exists(data_dir() / ".staging/notes.txt"));
  stop(second);
}

TEST_F(BuildStateTest, AStagingFolderThatCannotBeMadeEndsStartUp) {
  // A regular file at this path makes creating the directory fail.
  folder_.write("data/.staging", "a file where the staging folder belongs");
  const std::map<std::string, std::string> env = {{"TOVRIN_DATA_DIR", data_dir().string()}};
  // The builder is called directly because the fixture's helper would turn the error under test
  // into an exception. A failed build returns no state, so there are no pools to stop.
  auto built = build_app_state([env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
  ASSERT_FALSE(built);
  // Only the start of the message is compared, since the reason after the colon can vary between
  // systems.
  EXPECT_TRUE(built.error().starts_with("Could not create the import staging folder " + (data_dir() / ".staging").string() +
                                        ": "))
      << built.error();
}

}  // namespace
}  // namespace dravik::server::startup
